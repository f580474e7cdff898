#pragma once

#include <string>
#include <string_view>

namespace keldra::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a name inside the directory.
  std::string Join(std::string_view name) const;
  // Writes a file (creating parent directories) and returns its path.
  std::string WriteFile(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The permission bits of the file at path; 0 when there is none.
unsigned FileMode(const std::string& path);

}  // namespace keldra::testing
