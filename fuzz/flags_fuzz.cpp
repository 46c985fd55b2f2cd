// The command line: the input split at NUL bytes is the argument list after the program path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const speakd::flags::Option options[] = {{"addr", ":8080", "server address"}, {"v", "", "x"}};
  const auto values = speakd::flags::Parse(options, "speakd", args);
  // Stopping always ends in the usage text and status 2; running always has every option.
  const std::string usage = speakd::flags::Usage("speakd", options);
  if (!values && (values.error().exit_status != 2 || !values.error().text.ends_with(usage))) {
    std::abort();
  }
  if (values && values->size() != 2) std::abort();
  return 0;
}
