/*
 * Asks the desktop portal for a folder over D-Bus and blocks until there is an answer, turning it
 * into a local path, a cancellation or an error. pick_folder drives it all: it finds the bus
 * address, opens its own connection, works out the request path from the connection name and a
 * fresh token, subscribes to that path, and only then sends the message open_file_call built. It
 * then drains and waits on the message queue until read_response can decode the portal's signal or
 * the portal leaves the bus. Apart from the token counter, no state outlives a call.
 */
#include "library/portal_chooser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <dbus/dbus.h>
#include <fmt/format.h>

namespace vorn::library::portal {
namespace {

// libdbus treats a wrong argument (a string that is not UTF-8, reading a value as the
// wrong type) as a fatal misuse: every value read here is type-checked first, and every
// string sent is ASCII built here.

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection must be closed before its last reference goes; dropping the reference alone
// is a misuse in libdbus.
struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// Owns the message text libdbus may store in a DBusError, so copying is forbidden: two copies
// would free the same text. One instance serves several calls in a row, which works because
// libdbus wants an unset error passed in and pick_folder returns as soon as one is set.
class BusError {
 public:
  BusError() { dbus_error_init(&e_); }
  ~BusError() { dbus_error_free(&e_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  DBusError* get() { return &e_; }
  bool set() const { return dbus_error_is_set(&e_); }
  // The message is null while no error is set, hence the fallback text.
  Error error(std::string_view what) const {
    const char* msg = e_.message ? e_.message : "unknown error";
    return Error(fmt::format("{}: {}", what, msg));
  }

 private:
  DBusError e_;
};

Error out_of_memory() { return Error("out of memory building the portal request"); }

// Appends {key: variant} to an open a{sv} container; `fill` writes the variant's value.
template <class F>
bool append_option(DBusMessageIter* dict, const char* key, const char* signature, F fill) {
  // Containers nest as entry, then variant, and must be closed in the reverse order. An early
  // false leaves them open, so the message is then unusable and the caller has to drop it.
  DBusMessageIter entry, variant;
  if (!dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) return false;
  if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key)) return false;
  if (!dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant)) return false;
  if (!fill(&variant)) return false;
  return dbus_message_iter_close_container(&entry, &variant) && dbus_message_iter_close_container(dict, &entry);
}

// Builds the arguments in the order OpenFile takes them: parent window, title, then the options
// dictionary, giving the signature "ssa{sv}".
Result<Message> open_file_call(const std::string& handle_token, const std::optional<std::string>& start) {
  Message msg(dbus_message_new_method_call(kService.data(), kObjectPath.data(), kChooserInterface.data(), "OpenFile"));
  if (!msg) return out_of_memory();
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(msg.get(), &args);
  // No parent window and no title: the chooser is not attached to the console window.
  const char* empty = "";
  // For a string, libdbus takes the address of the char pointer, not the pointer itself; that is
  // why the empty text and the token each have a named variable.
  if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &empty) ||
      !dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &empty) ||
      !dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict)) {
    return out_of_memory();
  }
  const char* token = handle_token.c_str();
  bool ok = append_option(&dict, "handle_token", "s", [&](DBusMessageIter* v) {
    return dbus_message_iter_append_basic(v, DBUS_TYPE_STRING, &token);
  });
  ok = ok && append_option(&dict, "directory", "b", [](DBusMessageIter* v) {
         // D-Bus booleans are read as 32 bits, so a one-byte C++ bool here would make libdbus read
         // past it.
         dbus_bool_t yes = TRUE;
         return dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &yes);
       });
  if (start) {
    // A path is bytes, not text: sent as a NUL-terminated byte array.
    ok = ok && append_option(&dict, "current_folder", "ay", [&](DBusMessageIter* v) {
           DBusMessageIter bytes;
           if (!dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "y", &bytes)) return false;
           const char* data = start->c_str();  // with its terminating NUL
           // The length counts the NUL: "/tmp" goes out as 5 bytes.
           if (!dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(start->size() + 1)))
             return false;
           return dbus_message_iter_close_container(v, &bytes) != 0;
         });
  }
  // After a failed option the dictionary may still have an open entry, so it is closed only when
  // every append succeeded.
  if (!ok || !dbus_message_iter_close_container(&args, &dict)) return out_of_memory();
  return msg;
}

// A handle token unique within this process, made only of the characters a token allows.
std::string next_handle_token() {
  // Atomic because choosers may be asked for from several threads; each call gets its own number,
  // starting at 1, as in "vorn_ziru_4242_1" for process 4242.
  static std::atomic<unsigned> counter{0};
  return fmt::format("vorn_ziru_{}_{}", ::getpid(), counter.fetch_add(1) + 1);
}

std::string match_rule(const std::string& path) {
  return fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Response'", kService, path,
                     kRequestInterface);
}

constexpr const char* kPortalLeft = "the portal left the bus before it answered";

std::string owner_change_rule(const std::string& name) {
  return fmt::format("type='signal',sender='{}',interface='{}',member='NameOwnerChanged',arg0='{}'", DBUS_SERVICE_DBUS,
                     DBUS_INTERFACE_DBUS, name);
}

// The bus daemon alone can send under this name, so a peer cannot fake the portal's departure.
bool is_from_bus(DBusMessage* m) {
  const char* sender = dbus_message_get_sender(m);
  return sender && std::string_view(sender) == DBUS_SERVICE_DBUS;
}

// NameOwnerChanged(name, old owner, new owner) telling that `name` has no owner now.
bool name_left(DBusMessage* m, const std::string& name) {
  // With the signature confirmed, the three strings below can be read without checking each type.
  if (!dbus_message_has_signature(m, "sss")) return false;
  const char* changed = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  DBusMessageIter it;
  dbus_message_iter_init(m, &it);
  dbus_message_iter_get_basic(&it, &changed);
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &old_owner);
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &new_owner);
  // A name that merely passes to a new owner has a non-empty third string and does not count as
  // leaving.
  return name == changed && *new_owner == '\0';
}

// The answer in a Response signal: (u response, a{sv} results).
Result<std::optional<std::string>> read_response(DBusMessage* signal) {
  // Guards the unchecked reads of the response code and the dictionary keys below; what each
  // variant holds is still unknown and is checked separately.
  if (!dbus_message_has_signature(signal, "ua{sv}")) {
    return Error(fmt::format("unexpected portal response signature '{}'", dbus_message_get_signature(signal)));
  }
  DBusMessageIter args;
  dbus_message_iter_init(signal, &args);
  dbus_uint32_t response = 0;
  dbus_message_iter_get_basic(&args, &response);
  if (response == 1) return std::optional<std::string>();  // the operator cancelled
  if (response != 0) return Error(fmt::format("the portal ended the request (response {})", response));

  dbus_message_iter_next(&args);
  DBusMessageIter dict;
  dbus_message_iter_recurse(&args, &dict);
  // Stops at the end of the dictionary, where the argument type becomes invalid; keys other than
  // "uris" are skipped.
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry, variant, uris;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (std::string_view(key) != "uris") continue;
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&variant) != DBUS_TYPE_STRING) {
      return Error("the portal's uris are not a list of strings");
    }
    dbus_message_iter_recurse(&variant, &uris);
    // An empty list has no current string, so it ends in the "without a folder" error below.
    if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) break;
    const char* uri = nullptr;
    // Only the first URI is used. The text belongs to the signal, and local_path_of_uri copies it
    // before the message is released.
    dbus_message_iter_get_basic(&uris, &uri);
    auto path = local_path_of_uri(uri);
    if (!path) return Error(fmt::format("the chosen folder is not a local folder: {}", uri));
    return std::optional<std::string>(std::move(*path));
  }
  return Error("the portal answered without a folder");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> session_bus_address() {
  // A variable that is set but empty counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  // No autolaunch: without a bus there is no portal, and zenity takes over.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string socket = std::string(run) + "/bus";
    struct stat sb {};
    if (::stat(socket.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) {
      // Characters with a meaning in a bus address, such as a comma, must be escaped in the socket
      // path. libdbus allocates the result, so dbus_free releases it.
      char* escaped = dbus_address_escape_value(socket.c_str());
      if (!escaped) return out_of_memory();
      std::string address = std::string("unix:path=") + escaped;
      dbus_free(escaped);
      return address;
    }
  }
  return Error("no session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no user bus socket)");
}

std::string request_path(std::string_view unique_name, std::string_view handle_token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender) {
    // Object path elements allow only letters, digits and underscores.
    if (c == '.') c = '_';
  }
  return fmt::format("{}/request/{}/{}", kObjectPath, sender, handle_token);
}

std::optional<std::string> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(scheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  std::string path;
  path.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Both digits must lie within the text: "%20" becomes 2 * 16 + 0 = 32, a space, while a
    // cut-off "%2" or a non-hex "%zz" is kept as written.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    path.push_back(encoded[i]);
  }
  return path;
}

Result<std::optional<std::string>> pick_folder(const std::optional<std::string>& start) {
  dbus_threads_init_default();
  auto address = session_bus_address();
  if (!address) return std::move(address).error();

  BusError err;
  // A private connection keeps this queue to this call alone: the loop below discards messages it
  // does not want, which on a shared connection would take them from other users.
  Connection conn(dbus_connection_open_private(address->c_str(), err.get()));
  if (!conn) return err.error("connecting to the session bus");
  // Otherwise libdbus may end the whole process when the bus disconnects; here the wait loop
  // reports it as an error.
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  // A connection opened by address has to register before it can send anything else, and
  // registering gives it the unique name that request_path needs.
  if (!dbus_bus_register(conn.get(), err.get())) return err.error("registering on the session bus");

  const char* unique = dbus_bus_get_unique_name(conn.get());
  if (!unique) return Error("the session bus gave no connection name");
  const std::string token = next_handle_token();
  const std::string expected_path = request_path(unique, token);

  // Subscribed before the call: the portal may answer before OpenFile has returned, and a
  // Response missed here would leave the call open for ever.
  dbus_bus_add_match(conn.get(), match_rule(expected_path).c_str(), err.get());
  // Given an error to fill, dbus_bus_add_match waits for the bus to reply, so past this check the
  // subscription is in force.
  if (err.set()) return err.error("subscribing to the portal's answer");

  auto call = open_file_call(token, start);
  if (!call) return std::move(call).error();
  // The default timeout covers only the reply carrying the request handle, not the operator's
  // choice, which arrives later as a signal.
  Message reply(dbus_connection_send_with_reply_and_block(conn.get(), call->get(), DBUS_TIMEOUT_USE_DEFAULT, err.get()));
  if (!reply) return err.error("OpenFile");
  if (!dbus_message_has_signature(reply.get(), "o")) return Error("OpenFile answered without a request handle");
  DBusMessageIter it;
  dbus_message_iter_init(reply.get(), &it);
  const char* handle_c = nullptr;
  dbus_message_iter_get_basic(&it, &handle_c);
  // Copied because the pointer refers to memory inside the reply.
  const std::string handle = handle_c;
  // Only the portal itself may answer: a Response sent straight to us by another peer on
  // the bus is ignored.
  const char* portal_c = dbus_message_get_sender(reply.get());
  // This is the unique name of the connection that replied, the form in which signal senders
  // appear, so it can be compared with them directly.
  const std::string portal_name = portal_c ? portal_c : "";
  if (portal_name.empty()) return Error("OpenFile answered from no name on the bus");
  if (handle != expected_path) {
    // A portal older than handle tokens answers on a path of its own choosing.
    dbus_bus_add_match(conn.get(), match_rule(handle).c_str(), err.get());
    if (err.set()) return err.error("subscribing to the portal's answer");
  }

  // A portal that dies with the dialog open never answers: its leaving ends the wait.
  dbus_bus_add_match(conn.get(), owner_change_rule(portal_name).c_str(), err.get());
  if (err.set()) return err.error("watching the portal");
  // Asked after subscribing, so a portal that left before the rule took effect is still noticed. A
  // failed query also counts as having left.
  if (!dbus_bus_name_has_owner(conn.get(), portal_name.c_str(), nullptr)) return Error(kPortalLeft);

  for (;;) {
    // The queue is emptied before each wait: signals that came in during the blocking calls above
    // are already in it, and waiting on the socket first could block with the answer at hand.
    while (DBusMessage* raw = dbus_connection_pop_message(conn.get())) {
      Message m(raw);
      if (dbus_message_is_signal(m.get(), DBUS_INTERFACE_DBUS, "NameOwnerChanged") && is_from_bus(m.get()) &&
          name_left(m.get(), portal_name)) {
        return Error(kPortalLeft);
      }
      if (!dbus_message_is_signal(m.get(), kRequestInterface.data(), "Response")) continue;
      const char* path = dbus_message_get_path(m.get());
      const char* sender = dbus_message_get_sender(m.get());
      // Both paths stay valid, since the subscription to the expected one remains even when the
      // portal returned another handle.
      if (!path || (path != expected_path && path != handle)) continue;
      if (!sender || sender != portal_name) continue;
      return read_response(m.get());
    }
    // Waits for as long as the operator takes; false only when the bus went away.
    if (!dbus_connection_read_write(conn.get(), -1)) return Error("the session bus connection closed");
  }
}

}  // namespace vorn::library::portal
