#include "cuid.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>

namespace speechsdk::voice {
namespace {

const Link kLoopback{ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}};
const Link kEther{ARPHRD_ETHER, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x0F}};
const Link kWifi{ARPHRD_ETHER, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}};

TEST(CuidFromLinks, FirstUsableHardwareAddress) {
  const std::pair<std::vector<Link>, const char*> cases[] = {
      {{}, ""},
      {{kLoopback}, ""},
      {{kLoopback, kEther}, "02:42:ac:11:00:0f"},
      {{kLoopback, kEther, kWifi}, "02:42:ac:11:00:0f"},
      {{Link{ARPHRD_NONE, {}}, kWifi}, "de:ad:be:ef:00:01"},
      // Tunnels report their IP endpoint as the link address: not a hardware address.
      {{Link{ARPHRD_TUNNEL, {10, 0, 0, 1}}, Link{ARPHRD_SIT, {10, 0, 0, 2}},
        Link{ARPHRD_IPGRE, {10, 0, 0, 3}}, kWifi},
       "de:ad:be:ef:00:01"},
      {{Link{ARPHRD_TUNNEL6, std::vector<std::uint8_t>(16, 0xFE)},
        Link{823 /* IPv6 over GRE */, std::vector<std::uint8_t>(16, 0xFD)}},
       ""},
      // Other four-byte link addresses are kept.
      {{Link{ARPHRD_ETHER, {1, 2, 3, 4}}}, "01:02:03:04"},
  };
  for (const auto& [links, want] : cases) EXPECT_EQ(CuidFromLinks(links), want);
}

TEST(DeviceCuid, ReadsThisMachinesInterfaces) {
  const auto links = ListLinks();
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(deviceCuid(), CuidFromLinks(*links));
}

}  // namespace
}  // namespace speechsdk::voice
