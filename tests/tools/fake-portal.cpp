// A stand-in for the desktop portal's file chooser on a private session bus, for the
// folder-chooser tests. It owns org.freedesktop.portal.Desktop, answers every
// FileChooser.OpenFile at once with a scripted Response (sent as a broadcast signal on the
// request path, before the method reply, so a client that subscribes late misses it), and
// records each call as one JSON line.
//
//   fake-portal --record FILE --ready FILE [--response N|none] [--uri URI]...
//
// With "--response none" it never answers (the operator keeps the dialog open).
//
// The bus comes from DBUS_SESSION_BUS_ADDRESS. The ready file is written once the name is
// owned.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dbus/dbus.h>
#include <nlohmann/json.hpp>

namespace {

// A single loop in main reads the bus connection and handles each message before it takes the
// next. An OpenFile call on the expected path goes to handle_open_file, which appends the JSON
// record, derives the request path from the sender and token, queues the signal if one is
// scripted, then queues the reply and flushes. The Script is filled from the command line before
// the bus is opened and is only read after that.
constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";

// An empty `response` means that no signal is sent, which differs from 0, the code sent when no
// --response is given. An empty `uris` leaves the "uris" key out of the results.
struct Script {
  std::string record;
  std::string ready;
  std::optional<dbus_uint32_t> response = 0;
  std::vector<std::string> uris;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fake-portal: %s\n", what.c_str());
  std::exit(2);
}

// The options of an OpenFile call, as JSON: strings, booleans and byte arrays (as a list
// of numbers); other kinds by their signature.
nlohmann::json read_options(DBusMessageIter* dict_iter) {
  // Starting from an object makes a call without options record {} rather than null.
  nlohmann::json out = nlohmann::json::object();
  DBusMessageIter dict;
  dbus_message_iter_recurse(dict_iter, &dict);
  // An empty dictionary gives an invalid argument type at once, so the loop body does not run.
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    // A variant is a container of its own: without this second recurse the type below would read
    // as "variant" and not as that of the value inside.
    dbus_message_iter_recurse(&entry, &variant);
    int type = dbus_message_iter_get_arg_type(&variant);
    if (type == DBUS_TYPE_STRING) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&variant, &s);
      out[key] = s;
    } else if (type == DBUS_TYPE_BOOLEAN) {
      // D-Bus booleans are 32 bits wide, so the value is read into a dbus_bool_t; reading it into
      // a C++ bool would write past it.
      dbus_bool_t b = FALSE;
      dbus_message_iter_get_basic(&variant, &b);
      out[key] = static_cast<bool>(b);
    } else if (type == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&variant) == DBUS_TYPE_BYTE) {
      DBusMessageIter bytes;
      dbus_message_iter_recurse(&variant, &bytes);
      // The array call returns a pointer into the message and copies nothing, so the bytes have to
      // be used while the caller still holds the message. A closing zero byte is kept: "hi" with
      // its terminator gives [104, 105, 0].
      const unsigned char* data = nullptr;
      int n = 0;
      dbus_message_iter_get_fixed_array(&bytes, &data, &n);
      nlohmann::json list = nlohmann::json::array();
      for (int i = 0; i < n; ++i) list.push_back(static_cast<int>(data[i]));
      out[key] = list;
    } else {
      // libdbus allocates this string, so it is freed once its text is copied. A uint32 option is
      // recorded as "signature u".
      char* sig = dbus_message_iter_get_signature(&variant);
      out[key] = std::string("signature ") + sig;
      dbus_free(sig);
    }
  }
  return out;
}

// Builds the path on which the client expects its Response. Sender ":1.42" with token "t" gives
// "/org/freedesktop/portal/desktop/request/1_42/t": the colon goes and dots become underscores, as
// neither may stand in an object path.
std::string request_path(const char* sender, const std::string& token) {
  std::string s = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return std::string(kPath) + "/request/" + s + "/" + token;
}

// The caller must check that `response` has a value, since it is dereferenced here. Containers are
// closed from the inside out: list, variant, entry, then dictionary.
void send_response(DBusConnection* conn, const std::string& path, const Script& script) {
  DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
  DBusMessageIter args, dict, entry, variant, list;
  dbus_message_iter_init_append(sig, &args);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &*script.response);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  // Without URIs the dictionary is still opened and closed, so the signal keeps its signature
  // ua{sv}.
  if (!script.uris.empty()) {
    const char* key = "uris";
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &list);
    for (const auto& u : script.uris) {
      const char* s = u.c_str();
      dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &s);
    }
    dbus_message_iter_close_container(&variant, &list);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(&args, &dict);
  dbus_connection_send(conn, sig, nullptr);
  dbus_message_unref(sig);
}

void handle_open_file(DBusConnection* conn, DBusMessage* call, const Script& script) {
  nlohmann::json rec;
  rec["sender"] = dbus_message_get_sender(call);
  rec["signature"] = dbus_message_get_signature(call);
  // Used when the call has another signature or its options hold no handle_token string.
  std::string token = "t";
  // This check lets the reads below take two strings and a dictionary without testing each type. A
  // call with other arguments is still recorded, by sender and signature, and answered.
  if (dbus_message_has_signature(call, "ssa{sv}")) {
    DBusMessageIter args;
    dbus_message_iter_init(call, &args);
    const char* parent = nullptr;
    const char* title = nullptr;
    dbus_message_iter_get_basic(&args, &parent);
    dbus_message_iter_next(&args);
    dbus_message_iter_get_basic(&args, &title);
    dbus_message_iter_next(&args);
    rec["parent_window"] = parent;
    rec["title"] = title;
    rec["options"] = read_options(&args);
    if (rec["options"].contains("handle_token") && rec["options"]["handle_token"].is_string())
      token = rec["options"]["handle_token"].get<std::string>();
  }
  {
    // The inner scope closes the file before anything is sent, so a client that has its reply can
    // already find its line there.
    std::ofstream f(script.record, std::ios::app);
    f << rec.dump() << "\n";
  }
  const std::string path = request_path(dbus_message_get_sender(call), token);
  if (script.response) send_response(conn, path, script);
  DBusMessage* reply = dbus_message_new_method_return(call);
  const char* p = path.c_str();
  dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
  dbus_connection_send(conn, reply, nullptr);
  dbus_message_unref(reply);
  // Sending only queues a message; the flush blocks until the signal and the reply are written
  // out, in that order.
  dbus_connection_flush(conn);
}

}  // namespace

int main(int argc, char** argv) {
  Script script;
  // Options are read in pairs of name and value. "none" is tested before the numeric form of
  // --response because std::stoul would throw on it.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--record") script.record = argv[i + 1];
    else if (k == "--ready") script.ready = argv[i + 1];
    else if (k == "--response" && std::string(argv[i + 1]) == "none") script.response.reset();
    else if (k == "--response") script.response = static_cast<dbus_uint32_t>(std::stoul(argv[i + 1]));
    else if (k == "--uri") script.uris.push_back(argv[i + 1]);
    else die("unknown argument " + k);
  }
  if (script.record.empty() || script.ready.empty()) die("--record and --ready are required");

  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!conn) die(std::string("bus: ") + err.message);
  dbus_connection_set_exit_on_disconnect(conn, TRUE);
  // Without queueing, a name that is already taken gives a result other than primary owner at
  // once, instead of a place in line behind the owner.
  int owned = dbus_bus_request_name(conn, kService, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) die("could not own the portal's name");
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // loop starts.
  std::ofstream(script.ready) << "ready\n";

  while (dbus_connection_read_write(conn, -1)) {
    // One read can bring in several messages. All are taken here, as the blocking read above could
    // otherwise wait while some are still queued.
    while (DBusMessage* m = dbus_connection_pop_message(conn)) {
      if (dbus_message_is_method_call(m, kChooser, "OpenFile") && std::strcmp(dbus_message_get_path(m), kPath) == 0) {
        handle_open_file(conn, m, script);
      } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
        // An error reply keeps callers of other methods from waiting for their time-out. Signals
        // get no answer and are just released.
        DBusMessage* e = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "not faked");
        dbus_connection_send(conn, e, nullptr);
        dbus_message_unref(e);
      }
      dbus_message_unref(m);
    }
  }
  return 0;
}
