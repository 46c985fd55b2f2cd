/*
 * Callers time a step with Clock, turn it into a double through Millis and collect the samples for
 * Summarise, while SpeakdOptions sets up the process whose pid StatusField later looks up.
 */
#include "common/bench.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace speakd::bench {

void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// The double representation keeps the fraction: 1500 microseconds give 1.5.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&ms](double q) {
    // Truncation picks a real sample, never a mean: of 4, 0.5 * 4 = 2 gives the third.
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.99)};
}

std::string StatusField(pid_t pid, const std::string& key) {
  for (const std::string& line :
       e2e::Lines(e2e::ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    // The colon stops a key from matching a longer field name that begins with it.
    if (line.starts_with(key + ":")) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

e2e::ProcessOptions SpeakdOptions(const testing::FakeCloud& cloud, const e2e::TempDir& dir,
                                  const std::string& bin) {
  e2e::ProcessOptions o;
  o.binary = SPEAKD_BINARY;
  // Named after bin alone, so a second speakd on the same bin needs paths of its own.
  o.stdout_path = dir.Path() + "/" + bin + ".stdout";
  o.stderr_path = dir.Path() + "/" + bin + ".stderr";
  o.env = {
      {"SPEAKD_API_KEY", "bench-api-key"},        {"SPEAKD_SECRET_KEY", "bench-secret-key"},
      {"SPEAKD_TOKEN_BASE_URL", cloud.BaseURL()}, {"SPEAKD_TTS_BASE_URL", cloud.BaseURL()},
      {"SPEAKD_CA_FILE", cloud.CAFile()},         {"SPEAKD_MODE", "release"},
      {"PATH", dir.Path() + "/" + bin},           {"FAKE_PLAYER_DIR", dir.Path() + "/player"},
  };
  return o;
}

}  // namespace speakd::bench
