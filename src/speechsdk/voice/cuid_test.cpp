#include "cuid.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <list>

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

// An interface listing laid out as getifaddrs() lays it out. The C library keeps room for link
// addresses longer than sockaddr_ll's 8-byte sll_addr (the kernel allows 32) and says how long each
// is in sll_halen.
class Listing {
 public:
  Listing& Packet(std::uint16_t type, const std::vector<std::uint8_t>& address) {
    Entry& e = entries_.emplace_back();
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_hatype = type;
    ll.sll_halen = static_cast<unsigned char>(address.size());
    std::memcpy(e.storage, &ll, sizeof ll);
    std::memcpy(e.storage + offsetof(sockaddr_ll, sll_addr), address.data(), address.size());
    e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(e.storage);
    return *this;
  }
  Listing& Inet() {  // an IPv4 address of some interface: not a link layer
    Entry& e = entries_.emplace_back();
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(e.storage, &in, sizeof in);
    e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(e.storage);
    return *this;
  }
  const ifaddrs* Head() {
    ifaddrs* next = nullptr;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      it->ifa.ifa_next = next;
      next = &it->ifa;
    }
    return next;
  }

 private:
  struct Entry {
    ifaddrs ifa{};
    alignas(sockaddr_ll) unsigned char storage[sizeof(sockaddr_ll) + 32]{};
  };
  std::list<Entry> entries_;  // entries keep their addresses as more are added
};

TEST(LinksOf, AddressesKeepTheLengthTheListingReports) {
  std::vector<std::uint8_t> infiniband(20);
  for (std::size_t i = 0; i < infiniband.size(); ++i)
    infiniband[i] = static_cast<std::uint8_t>(i + 1);
  const std::vector<std::uint8_t> tunnel6(16, 0xFE);
  const std::vector<std::uint8_t> zeros(6, 0);

  Listing ib;
  ib.Inet().Packet(ARPHRD_INFINIBAND, infiniband);
  const auto ib_links = LinksOf(ib.Head());
  ASSERT_EQ(ib_links.size(), 1u);
  EXPECT_EQ(ib_links[0].address, infiniband);
  EXPECT_EQ(CuidFromLinks(ib_links), "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14");

  Listing tunnel_first;
  tunnel_first.Packet(ARPHRD_TUNNEL6, tunnel6).Inet().Packet(ARPHRD_ETHER, kEther.address);
  EXPECT_EQ(CuidFromLinks(LinksOf(tunnel_first.Head())), "02:42:ac:11:00:0f");

  Listing loopback_first;
  loopback_first.Packet(ARPHRD_LOOPBACK, zeros).Inet().Packet(ARPHRD_ETHER, kEther.address);
  EXPECT_EQ(CuidFromLinks(LinksOf(loopback_first.Head())), "02:42:ac:11:00:0f");

  Listing loopback_only;
  loopback_only.Packet(ARPHRD_LOOPBACK, zeros).Inet();
  EXPECT_EQ(CuidFromLinks(LinksOf(loopback_only.Head())), "");
  EXPECT_TRUE(LinksOf(nullptr).empty());
}

TEST(DeviceCuid, ReadsThisMachinesInterfaces) {
  const auto links = ListLinks();
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(deviceCuid(), CuidFromLinks(*links));
}

}  // namespace
}  // namespace speechsdk::voice
