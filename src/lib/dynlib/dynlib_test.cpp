/*
 * Exercises run-time binding against the C library and against names that do not exist. Each test
 * opens a Library; the two that bind then offer their pointers to a Binder and read its status
 * once at the end. The error tests match message text, because the names in it are what tells a
 * reader which file or symbol to look for.
 */
#include "lib/dynlib/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace keldra::dynlib {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Library, BindsFunctionsThatAreCalledLikeLinkedOnes) {
  auto lib = Library::Open("libc.so.6");
  ASSERT_TRUE(lib) << lib.error().Message();
  decltype(&std::strlen) length = nullptr;
  decltype(&std::snprintf) print = nullptr;  // variadic
  Binder bind(*lib);
  bind(length, "strlen");
  bind(print, "snprintf");
  ASSERT_TRUE(bind.Done()) << bind.Done().error().Message();
  EXPECT_EQ(length("four"), 4u);
  char out[32];
  // snprintf returns the length without the terminator, so "n=42" gives 4.
  ASSERT_EQ(print(out, sizeof out, "%s=%ld", "n", 42L), 4);
  EXPECT_STREQ(out, "n=42");
}

TEST(Library, AMissingLibraryIsAnErrorNamingIt) {
  auto lib = Library::Open("libkeldra-absent.so.9");
  ASSERT_FALSE(lib);
  EXPECT_THAT(lib.error().Message(), HasSubstr("cannot load libkeldra-absent.so.9"));
  // The file is named once, followed by the loader's reason.
  EXPECT_THAT(lib.error().Message(),
              Not(HasSubstr("libkeldra-absent.so.9: libkeldra-absent.so.9")));
}

TEST(Binder, KeepsTheFirstMissingSymbolAndNamesItAndTheLibrary) {
  auto lib = Library::Open("libc.so.6");
  ASSERT_TRUE(lib);
  decltype(&std::strlen) before = nullptr;
  decltype(&std::strlen) absent = nullptr;
  decltype(&std::strlen) also_absent = nullptr;
  decltype(&std::strlen) after = nullptr;
  Binder bind(*lib);
  bind(before, "strlen");
  bind(absent, "keldra_absent_function");
  bind(also_absent, "keldra_other_absent_function");
  // strlen does exist, so only the failure already recorded can leave this pointer null.
  bind(after, "strlen");
  auto done = bind.Done();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(), HasSubstr("libc.so.6 has no symbol keldra_absent_function"));
  // Nothing after the failure is bound, so a half-filled table is never mistaken for a whole.
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(after, nullptr);
}

}  // namespace
}  // namespace keldra::dynlib
