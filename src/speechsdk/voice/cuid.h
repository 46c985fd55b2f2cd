// The device identifier that the voice requests send as cuid.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct ifaddrs;

namespace speechsdk::voice {

// One network interface's link layer: its ARPHRD_* type and its address bytes.
struct Link {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> address;
};

// The machine's interfaces in the order the kernel lists them; the error is the errno of a failed
// listing.
[[nodiscard]] std::expected<std::vector<Link>, int> ListLinks();

// The link layers of a listing as getifaddrs() gives it: its AF_PACKET entries, in order.
std::vector<Link> LinksOf(const ifaddrs* list);

// The first usable hardware address, as lowercase hex bytes joined with ":", or "" when none is.
// Missing and all-zero addresses (loopback) are not usable, nor are the IP addresses that IPv4 and
// IPv6 tunnel links report as their link-layer address.
std::string CuidFromLinks(std::span<const Link> links);

// The identifier worked out afresh: "anonymous" when the interfaces cannot be listed.
std::string deviceCuid();

}  // namespace speechsdk::voice
