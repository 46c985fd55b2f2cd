#include "cloudsim/form.h"

#include "util/percent.h"

namespace speakd::cloudsim {
namespace {

std::string Unescape(std::string_view s) {
  return util::PercentDecodeLenient(s, util::Plus::kSpace);
}

}  // namespace

FormPairs ParseForm(std::string_view body) {
  FormPairs pairs;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(Unescape(piece.substr(0, eq)), eq == std::string_view::npos
                                                          ? std::string()
                                                          : Unescape(piece.substr(eq + 1)));
  }
  return pairs;
}

std::optional<std::string> FormValue(const FormPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace speakd::cloudsim
