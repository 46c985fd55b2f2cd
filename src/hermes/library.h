// libmosquitto's functions, opened with dlopen when the first Bridge starts instead of linked: a
// speakd without a broker URL never maps the library, so it pays neither the loader's work on its
// symbols at start-up nor the pages. The types and constants are the library's own header's.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <expected>
#include <string>

namespace speakd::hermes {

// One member per function the bridge calls, named as the function without "mosquitto_".
struct MosquittoLibrary {
  decltype(&::mosquitto_lib_init) lib_init;
  decltype(&::mosquitto_lib_cleanup) lib_cleanup;
  decltype(&::mosquitto_strerror) strerror;
  decltype(&::mosquitto_connack_string) connack_string;
  decltype(&::mosquitto_reason_string) reason_string;
  decltype(&::mosquitto_new) new_client;  // mosquitto_new
  decltype(&::mosquitto_destroy) destroy;
  decltype(&::mosquitto_threaded_set) threaded_set;
  decltype(&::mosquitto_int_option) int_option;
  decltype(&::mosquitto_username_pw_set) username_pw_set;
  decltype(&::mosquitto_tls_set) tls_set;
  decltype(&::mosquitto_tls_opts_set) tls_opts_set;
  decltype(&::mosquitto_tls_insecure_set) tls_insecure_set;
  decltype(&::mosquitto_connect_callback_set) connect_callback_set;
  decltype(&::mosquitto_subscribe_callback_set) subscribe_callback_set;
  decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
  decltype(&::mosquitto_message_callback_set) message_callback_set;
  decltype(&::mosquitto_log_callback_set) log_callback_set;
  decltype(&::mosquitto_property_add_int32) property_add_int32;
  decltype(&::mosquitto_property_free_all) property_free_all;
  decltype(&::mosquitto_connect_bind_v5) connect_bind_v5;
  decltype(&::mosquitto_connect_async) connect_async;
  decltype(&::mosquitto_loop) loop;
  decltype(&::mosquitto_want_write) want_write;
  decltype(&::mosquitto_subscribe) subscribe;
  decltype(&::mosquitto_subscribe_multiple) subscribe_multiple;
  decltype(&::mosquitto_pub_topic_check) pub_topic_check;
  decltype(&::mosquitto_validate_utf8) validate_utf8;
  decltype(&::mosquitto_publish) publish;
  decltype(&::mosquitto_will_set) will_set;
  decltype(&::mosquitto_disconnect) disconnect;
};

// The library's functions, opened on the first call (safe from any thread; later calls give the
// same table, and the library stays loaded). Error: "cannot load the MQTT library: " and the
// loader's reason (a missing libmosquitto.so.1, or a function it lacks).
[[nodiscard]] std::expected<const MosquittoLibrary*, std::string> LoadMosquitto();

}  // namespace speakd::hermes
