// Password checks through the system's PAM stack, and the log texts of PAM's result codes.
//
// The PAM service is named by the pamfile setting (-x, default "korvane"), so the stack lives in
// /etc/pam.d/<pamfile>; a name without a file there gets libpam's "other" stack. The proxy has no
// terminal: the conversation answers every question of the stack with the password it was given.
// Every function may be called from any thread; each check has its own PAM handle.
#pragma once

struct pam_message;
struct pam_response;

// What the conversation answers with. Plain record; the strings belong to the caller.
struct AUTH_PAM_DATA {
    const char *user;
    const char *password;
};

// Checks user and password (both NUL-terminated): pam_start on pamfile, then pam_authenticate
// and pam_acct_mgmt, both with PAM_DISALLOW_NULL_AUTHTOK, stopping at the first failure; the
// handle is ended in every case. Returns 0 when both passed, else the first non-zero PAM result
// (PAM_AUTH_ERR, 7, for a wrong password). Blocks for as long as the stack takes.
int auth_pam(const char *user, const char *password);

// The conversation function of auth_pam; appdata is an AUTH_PAM_DATA.
// Answers each of the num_msg messages, whatever its style, with a copy of the password
// (resp_retcode 0). The array and the copies are malloc'd for PAM to free. Returns PAM_SUCCESS,
// PAM_BUF_ERR when memory runs out (nothing is left allocated), or PAM_CONV_ERR for no messages.
int auth_pam_talker(int num_msg, const struct pam_message **msg, struct pam_response **resp, void *appdata);

// Log text of a PAM result code from 1 to 32, with one "%d" for the code; null for any other.
const char *pam_result_format(int code);

// Logs the result of a failed check at LOG_ERROR | LOG_SECURITY. A code that says the password
// itself was refused (PAM_PERM_DENIED, PAM_AUTH_ERR, PAM_USER_UNKNOWN, PAM_MAXTRIES,
// PAM_NEW_AUTHTOK_REQD) first remembers the pair as rejected in the password cache, so that
// repeated tries do not reach PAM; other codes (a broken stack, an unreachable service) say
// nothing about the password and are not remembered. user and password are not null.
void display_pam_msg(int code, const char *user, const char *password);
