/*
 * Opens the MQTT client library at run time and fills a table of its functions. Open does the
 * loading and the lookups; LoadMosquitto keeps its outcome in a static, so that callers share one
 * table.
 */
#include "library.h"

#include <dlfcn.h>

#include <type_traits>

namespace speakd::hermes {
namespace {

// The run-time name of the library the build compiled against (the soname of libmosquitto-dev's
// libmosquitto.so, the same in Debian 12 and 13).
constexpr const char* kSoname = "libmosquitto.so.1";

// Gives a complete table or an error, never a partly filled one.
std::expected<MosquittoLibrary, std::string> Open() {
  const auto failed = [] {
    // dlerror describes the latest failure and clears it, so it is read before any other dl call.
    // It may return null, which std::string must not be given.
    const char* why = ::dlerror();
    return std::unexpected("cannot load the MQTT library: " +
                           std::string(why != nullptr ? why : "unknown reason"));
  };
  // Never closed: its threads and callbacks may outlive any one bridge.
  void* const handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the library's symbols during dlopen, so a broken installation shows up here
  // and not at some later call.
  if (handle == nullptr) return failed();
  MosquittoLibrary lib{};
  bool found = true;
  const auto find = [&](auto& member, const char* name) {
    // After the first miss the other lookups are skipped, so that no later dlsym replaces the
    // error failed() will report.
    if (!found) return;
    void* const symbol = ::dlsym(handle, name);
    found = symbol != nullptr;
    // The type comes from the member, but the compiler cannot check the name beside it: each pair
    // below must match by hand.
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(symbol);
  };
  find(lib.lib_init, "mosquitto_lib_init");
  find(lib.lib_cleanup, "mosquitto_lib_cleanup");
  find(lib.strerror, "mosquitto_strerror");
  find(lib.connack_string, "mosquitto_connack_string");
  find(lib.reason_string, "mosquitto_reason_string");
  find(lib.new_client, "mosquitto_new");
  find(lib.destroy, "mosquitto_destroy");
  find(lib.threaded_set, "mosquitto_threaded_set");
  find(lib.int_option, "mosquitto_int_option");
  find(lib.username_pw_set, "mosquitto_username_pw_set");
  find(lib.tls_set, "mosquitto_tls_set");
  find(lib.tls_opts_set, "mosquitto_tls_opts_set");
  find(lib.tls_insecure_set, "mosquitto_tls_insecure_set");
  find(lib.connect_callback_set, "mosquitto_connect_callback_set");
  find(lib.subscribe_callback_set, "mosquitto_subscribe_callback_set");
  find(lib.disconnect_callback_set, "mosquitto_disconnect_callback_set");
  find(lib.message_callback_set, "mosquitto_message_callback_set");
  find(lib.log_callback_set, "mosquitto_log_callback_set");
  find(lib.property_add_int32, "mosquitto_property_add_int32");
  find(lib.property_free_all, "mosquitto_property_free_all");
  find(lib.connect_bind_v5, "mosquitto_connect_bind_v5");
  find(lib.connect_async, "mosquitto_connect_async");
  find(lib.loop, "mosquitto_loop");
  find(lib.want_write, "mosquitto_want_write");
  find(lib.subscribe, "mosquitto_subscribe");
  find(lib.subscribe_multiple, "mosquitto_subscribe_multiple");
  find(lib.pub_topic_check, "mosquitto_pub_topic_check");
  find(lib.validate_utf8, "mosquitto_validate_utf8");
  find(lib.publish, "mosquitto_publish");
  find(lib.will_set, "mosquitto_will_set");
  find(lib.disconnect, "mosquitto_disconnect");
  if (!found) return failed();
  return lib;
}

}  // namespace

std::expected<const MosquittoLibrary*, std::string> LoadMosquitto() {
  // Initialised once, even when threads race here. A failure is kept too, so later calls repeat
  // the same error without trying again.
  static const std::expected<MosquittoLibrary, std::string> loaded = Open();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace speakd::hermes
