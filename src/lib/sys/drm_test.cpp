/*
 * Checks card names, PCI id parsing and card reading, the last against a prepared sysfs tree
 * instead of the machine's own hardware. The tree holds a card with every figure, one with ids
 * alone and one without a PCI vendor. Paths come from ListDrmCards, so its numeric order decides
 * which card each expectation meets.
 */
#include "lib/sys/drm.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

const std::string kDrmSys = std::string(KELDRA_HOSTTREE_DIR) + "/drm-gpu/sys";

TEST(DrmNamesTest, OnlyPrimaryNodesAreCards) {
  for (std::string_view name : {"card0", "card12"}) EXPECT_TRUE(IsDrmCardName(name)) << name;
  for (std::string_view name : {"card", "card0-DP-1", "renderD128", "version", "cardx"}) {
    EXPECT_FALSE(IsDrmCardName(name)) << name;
  }
}

TEST(ParsePCIIdTest, ReadsHexWithOrWithoutPrefix) {
  EXPECT_EQ(ParsePCIId("0x1002\n"), 0x1002u);
  EXPECT_EQ(ParsePCIId("10de"), 0x10deu);
  // These fail for different reasons: no digits left after the prefix, a character that is not
  // hex, and nine digits where 32 bits hold eight.
  EXPECT_EQ(ParsePCIId("0x"), std::nullopt);
  EXPECT_EQ(ParsePCIId("0x1g"), std::nullopt);
  EXPECT_EQ(ParsePCIId("0x123456789"), std::nullopt);
}

TEST(ReadDrmCardTest, ReadsWhatEachDriverOffers) {
  auto cards = ListDrmCards(kDrmSys);
  ASSERT_TRUE(cards) << cards.error().Message();
  // Listing goes by name alone, so the card without a vendor is counted here and refused later by
  // ReadDrmCard.
  ASSERT_EQ(cards->size(), 3u);

  auto amd = ReadDrmCard((*cards)[0]);
  ASSERT_TRUE(amd) << amd.error().Message();
  EXPECT_EQ(*amd, (DrmCard{.card = "card0",
                           .vendor = 0x1002,
                           .device = 0x73bf,
                           .busy_percent = 37,
                           .vram_used = 2147483648ull,
                           .vram_total = 17163091968ull,
                           .gtt_used = 104857600ull,
                           .gtt_total = 16777216000ull,
                           .temperature_c = 52,
                           .power_w = 85}));

  auto intel = ReadDrmCard((*cards)[1]);
  ASSERT_TRUE(intel);
  // Fields not named keep their defaults, so equality also proves that the optional figures are
  // unset.
  EXPECT_EQ(*intel, (DrmCard{.card = "card1", .vendor = 0x8086, .device = 0x4680}));

  EXPECT_FALSE(ReadDrmCard((*cards)[2])) << "a framebuffer without a PCI vendor is no GPU";
}

TEST(ListDrmCardsTest, AMachineWithoutTheClassFails) {
  EXPECT_FALSE(ListDrmCards(std::string(KELDRA_HOSTTREE_DIR) + "/disk-host/sys"));
}

}  // namespace
}  // namespace keldra::sys
