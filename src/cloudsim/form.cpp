#include "cloudsim/form.h"

#include "util/pairs.h"

namespace speakd::cloudsim {

FormPairs ParseForm(std::string_view body) {
  return util::SplitPairs(body, "&", util::Malformed::kKeep);
}

std::optional<std::string> FormValue(const FormPairs& pairs, std::string_view name) {
  const auto value = util::FirstValue(pairs, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace speakd::cloudsim
