// Scrambled secrets in config.xml: a password the proxy must hand to another service (the
// directory's bind password) is stored encrypted, so that the file does not show it in clear.
//
// The value is "v1:" + Base64(nonce (12 bytes) | cipher text | tag (16 bytes)) under AES-256-GCM,
// with "v1" as associated data. The AES key is derived by HKDF-SHA256 from a key text: the
// installation's own key, random letters and digits made at the first start in a file readable by
// the proxy's user only, beside config.xml. The key is never compiled in, so one installation's
// values mean nothing to another; the password page can still make a value for another
// installation when given that installation's key text.
//
// Every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

// Name of the key file in the directory of config.xml.
constexpr const char SCRAMBLE_KEY_FILE[] = "korvane.key";
// Longest password scrambled.
constexpr std::size_t SCRAMBLE_PLAIN_MAX = 1022;

// True when `key` is a usable key text: not empty, letters, digits and underscores only.
bool scramble_key_valid(std::string_view key);

// The value stored for `plain` under `key` (a fresh random nonce each time); empty when `key` is
// not valid, `plain` is longer than SCRAMBLE_PLAIN_MAX or the cipher failed.
std::string scramble(std::string_view key, std::string_view plain);
// The password of a stored value. False when it is not one (no "v1:" prefix, bad Base64, too short)
// or does not decrypt under `key` (wrong key, changed bytes); *plain is then empty.
bool unscramble(std::string_view key, std::string_view stored, std::string *plain);

// Reads the installation's key from `path`, making it first when the file does not exist: created
// with mode 0600 under a temporary name and linked into place, so that a reader never sees half a
// key and a file made at the same moment by another process wins. Symbolic links are never
// followed. Returns false (with *error set) when no key could be read or made.
bool scramble_key_load(const std::string &path, std::string *key, std::string *error);
// Loads or makes the installation's key beside `config_file` (start-up; logs what went wrong).
// Without a configuration file the installation has no key.
void scramble_init(const std::string &config_file);
// True when the installation has a key.
bool scramble_installation_ready();
// scramble and unscramble under the installation's key. unscramble_installation gives the empty
// text for an empty value, and for a value it cannot read, logged with `what` naming the field.
std::string scramble_installation(std::string_view plain);
std::string unscramble_installation(std::string_view stored, const std::string &what);

// Replaces the installation's key (empty: none). Tests only.
void scramble_installation_key_for_test(std::string_view key);
