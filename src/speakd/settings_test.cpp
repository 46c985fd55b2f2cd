#include "speakd/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "util/temp_dir.h"

namespace speakd {
namespace {

ServiceSettings From(std::map<std::string, std::string> env) {
  return ReadSettings([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Every field, in the order of ServiceSettings, so that one comparison shows them all.
std::vector<std::string> Fields(const ServiceSettings& s) {
  return {s.api_key,          s.secret_key,       s.cloud.TokenBaseURL,
          s.cloud.TTSBaseURL, s.cloud.ASRBaseURL, s.cloud.CAFile};
}

TEST(Settings, DefaultsAndOverrides) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> fields;
  } cases[] = {
      {{},
       {"", "", "https://aip.baidubce.com", "https://tsn.baidu.com", "https://vop.baidu.com", ""}},
      {{{"SPEAKD_API_KEY", "k"},
        {"SPEAKD_SECRET_KEY", "s"},
        {"SPEAKD_TTS_BASE_URL", "http://127.0.0.1:9000"},
        {"SPEAKD_CA_FILE", "/etc/ca.pem"}},
       {"k", "s", "https://aip.baidubce.com", "http://127.0.0.1:9000", "https://vop.baidu.com",
        "/etc/ca.pem"}},
  };
  for (const auto& c : cases) {
    const auto settings = From(c.env);
    EXPECT_EQ(Fields(settings), c.fields);
    EXPECT_TRUE(CheckSettings(settings).has_value());
  }
}

TEST(Settings, BadBaseAddressesNameTheVariable) {
  const std::pair<const char*, const char*> cases[] = {
      {"SPEAKD_TOKEN_BASE_URL", "http://aip.example.com"},
      {"SPEAKD_TOKEN_BASE_URL", "aip.example.com"},
      {"SPEAKD_TTS_BASE_URL", "ftp://tsn.example.com"},
      {"SPEAKD_TTS_BASE_URL", ""},
      {"SPEAKD_ASR_BASE_URL", "https://"},
      {"SPEAKD_ASR_BASE_URL", "https://user:pw@vop.example.com"},
  };
  for (const auto& [name, value] : cases) {
    const auto ok = CheckSettings(From({{name, value}}));
    ASSERT_FALSE(ok.has_value()) << name << "=" << value;
    EXPECT_TRUE(ok.error().starts_with(name)) << ok.error();
  }
}

TEST(Settings, PhraseCacheSettings) {
  const auto dir = util::TempDir::Make("speakd-settings-test").value();
  EXPECT_FALSE(OpenCache(From({})).value().has_value());
  EXPECT_FALSE(OpenCache(From({{"SPEAKD_CACHE_DIR", ""}})).value().has_value());

  const auto opened = OpenCache(From({{"SPEAKD_CACHE_DIR", dir / "c"}}));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->MaxBytes(), 64u << 20);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "c"));
  const auto capped =
      OpenCache(From({{"SPEAKD_CACHE_DIR", dir / "c"}, {"SPEAKD_CACHE_MAX", "2K"}}));
  ASSERT_TRUE(capped.has_value() && capped->has_value());
  EXPECT_EQ((*capped)->MaxBytes(), 2048u);

  // A bad size is refused even without a directory; neither error repeats the value.
  for (const char* bad : {"", "0", "12X", "99999999999999999999"}) {
    const auto settings = From({{"SPEAKD_CACHE_MAX", bad}});
    const auto checked = CheckSettings(settings);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_TRUE(checked.error().starts_with("SPEAKD_CACHE_MAX: ")) << checked.error();
    if (std::string_view(bad).size() > 2) {  // shorter ones could be part of any text
      EXPECT_EQ(checked.error().find(bad), std::string::npos) << checked.error();
    }
  }
  const auto missing = OpenCache(From({{"SPEAKD_CACHE_DIR", dir / "no/such"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("SPEAKD_CACHE_DIR: cannot create ")) << missing.error();
}

}  // namespace
}  // namespace speakd
