// Secret Service back end. Each secret is one item of the default collection,
// found by the attribute "target"; the user name is kept as a second
// attribute and the item's label names the program so that the user can tell
// the entry apart in the keyring manager.
#include <libsecret/secret.h>

#include "os/credentials.h"
#include "os/session_bus.h"

namespace vt::os {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.vantztolve.dj.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// "message (code)", the shape the callers put after their own words.
std::string describe(GError* error) {
  std::string text = error && error->message ? error->message : "unknown secret store failure";
  if (error) text += " (" + std::to_string(error->code) + ")";
  if (error) g_error_free(error);
  return text;
}

const char* kNoBus = "no D-Bus session bus answers, so no secret service can be asked (0)";

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& target) override {
    if (!session_bus_present()) return Error{kNoBus};
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "target",
                                                target.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return Error{describe(error)};
    }
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(value)};
  }

  Status write(const std::string& target, const std::string& user,
               const std::string& secret) override {
    if (!session_bus_present()) return Error{kNoBus};
    GError* error = nullptr;
    std::string label = "Vantz Tolve DJ: " + target;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "target",
                                             target.c_str(), "user", user.c_str(), nullptr);
    if (!ok || error) return Error{describe(error)};
    return {};
  }

  Status remove(const std::string& target) override {
    if (!session_bus_present()) return Error{kNoBus};
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(), nullptr);
    if (error) return Error{describe(error)};
    return {};  // false without an error: nothing was stored
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace vt::os
