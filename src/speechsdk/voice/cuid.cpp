#include "cuid.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "util/hex.h"

namespace speechsdk::voice {
namespace {

// glibc's <net/if_arp.h> stops short of the kernel's IPv6-over-GRE link type.
constexpr std::uint16_t kLinkIP6GRE = 823;
// The longest link-layer address the kernel reports (MAX_ADDR_LEN).
constexpr std::size_t kMaxLinkAddress = 32;

bool IsTunnelAddress(const Link& link) {
  switch (link.address.size()) {
    case 4:  // IPv4-in-IPv4, GRE and SIT links report their IPv4 endpoint
      return link.type == ARPHRD_TUNNEL || link.type == ARPHRD_IPGRE || link.type == ARPHRD_SIT;
    case 16:  // IPv6 tunnels report their IPv6 endpoint
      return link.type == ARPHRD_TUNNEL6 || link.type == kLinkIP6GRE;
    default:
      return false;
  }
}

}  // namespace

std::expected<std::vector<Link>, int> ListLinks() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(errno);
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  return LinksOf(list);
}

std::vector<Link> LinksOf(const ifaddrs* list) {
  std::vector<Link> links;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    // sll_addr is declared with 8 bytes, but the C library keeps room for the kernel's longest
    // link address and sll_halen gives the real length: 16 for an IPv6 tunnel, 20 for InfiniBand.
    const std::size_t len = std::min<std::size_t>(ll->sll_halen, kMaxLinkAddress);
    const auto* address =
        reinterpret_cast<const std::uint8_t*>(ifa->ifa_addr) + offsetof(sockaddr_ll, sll_addr);
    links.push_back(Link{ll->sll_hatype, {address, address + len}});
  }
  return links;
}

std::string CuidFromLinks(std::span<const Link> links) {
  for (const Link& link : links) {
    const bool zero = std::all_of(link.address.begin(), link.address.end(),
                                  [](std::uint8_t b) { return b == 0; });
    if (zero || IsTunnelAddress(link)) continue;  // an empty address is all zero too
    std::string out;
    for (const std::uint8_t b : link.address) {
      if (!out.empty()) out += ':';
      speakd::util::AppendHex(out, b, 2);
    }
    return out;
  }
  return "";
}

std::string deviceCuid() {
  const auto links = ListLinks();
  if (!links) return "anonymous";
  return CuidFromLinks(*links);
}

}  // namespace speechsdk::voice
