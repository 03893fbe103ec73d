/*
 * Checks a user's password against the PAM stack and turns PAM result codes into log lines.
 * auth_pam opens a handle on pamfile and passes auth_pam_talker, with the caller's user and
 * password, as the conversation. It then runs the authentication and account checks and ends the
 * handle. display_pam_msg takes a failed code, records refused passwords in the password cache,
 * and logs the code's text from kResultFormats through format_result. The table is constant and no
 * call keeps state, so each check stands alone.
 */
#include "auth/pam.h"

#include "auth/passwordcache.h"
#include "runtime/log.h"
#include "runtime/settings.h"

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string>

namespace {

// Indexed by result code. The texts are what administrators grep their logs for, spelling included.
constexpr const char *kResultFormats[] = {
    nullptr,
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
    "information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. "
    "No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the "
    "machine security policies require that the password should be changed beccause the password is NULL "
    "or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials "
    "unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is "
    "required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. Before "
    "calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};
// Counts the null slot at index 0 as well: the 33 entries make 1 to 32 the valid codes, and index
// 32 is the last text.
constexpr int kResultCount = sizeof kResultFormats / sizeof kResultFormats[0];

// Longest log text of a result.
constexpr std::size_t kMessageMax = 2047;

// The format with its "%d" replaced by the code: no printf over a format chosen at run time.
std::string format_result(const char *format, int code) {
    // Only the first "%d" is replaced, and a format without one is returned as it is. For example,
    // the PAM_AUTH_ERR format with code 7 becomes "[pam: 7: PAM_AUTH_ERR] Authentication failure".
    std::string text = format;
    std::size_t at = text.find("%d");
    if (at != std::string::npos)
        text.replace(at, 2, std::to_string(code));
    // The cut to kMessageMax bytes happens after the code is put in, so the code's digits count
    // towards the limit.
    if (text.size() > kMessageMax)
        text.resize(kMessageMax);
    return text;
}

// True only for results that reject this user and password pair. A broken module, a buffer error
// or an unreachable service returns false, so a password that was never judged is not cached as
// rejected.
bool refuses_password(int code) {
    switch (code) {
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_NEW_AUTHTOK_REQD:
        return true;
    default:
        return false;
    }
}

} // namespace

// The messages are never read: every prompt, including an echo-on or info message, gets the
// password. A count of zero or less is refused before anything is allocated.
int auth_pam_talker(int num_msg, const struct pam_message **, struct pam_response **resp, void *appdata) {
    if (num_msg <= 0)
        return PAM_CONV_ERR;
    const auto *credentials = static_cast<const AUTH_PAM_DATA *>(appdata);
    // calloc zeroes every reply, and the copies come from strdup, so PAM can release both with
    // free.
    auto *replies =
        static_cast<pam_response *>(std::calloc(static_cast<std::size_t>(num_msg), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < num_msg; i++) {
        replies[i].resp = strdup(credentials->password);
        // On a failed copy, the copies made so far and the array are freed before returning, so
        // nothing is handed to PAM.
        if (!replies[i].resp) {
            for (int k = 0; k < i; k++)
                std::free(replies[k].resp);
            std::free(replies);
            return PAM_BUF_ERR;
        }
        replies[i].resp_retcode = 0;
    }
    *resp = replies;
    return PAM_SUCCESS;
}

int auth_pam(const char *user, const char *password) {
    // Both the credentials and the conversation live on this stack frame. That holds because the
    // handle is always ended before the function returns, and PAM never keeps appdata beyond
    // pam_end.
    AUTH_PAM_DATA credentials{user, password};
    struct pam_conv conversation = {auth_pam_talker, &credentials};
    pam_handle_t *handle = nullptr;
    int result = pam_start(pamfile, user, &conversation, &handle);
    if (result == PAM_SUCCESS)
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // The account check runs only after the password is accepted. An expired or locked account
    // therefore shows up as the pam_acct_mgmt result, never as a password failure.
    if (result == PAM_SUCCESS)
        result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // A failed pam_start has released its handle already; ending null only makes libpam complain.
    if (handle)
        pam_end(handle, result);
    // The same result also went to pam_end, so the modules see the outcome. PAM_SUCCESS is 0,
    // which is what callers test for.
    return result;
}

const char *pam_result_format(int code) {
    // Code 0 (success), negative codes and codes from 33 up all give null.
    return code > 0 && code < kResultCount ? kResultFormats[code] : nullptr;
}

void display_pam_msg(int code, const char *user, const char *password) {
    if (refuses_password(code))
        update_password_cache(user, password, PASSWORD_REJECTED);
    const char *format = pam_result_format(code);
    // An unknown code is still logged, with its number only. A code that refuses the password has
    // already been recorded in the cache above.
    if (!format) {
        putlog(LOG_ERROR | LOG_SECURITY, "[pam: %d] unknown result", code);
        return;
    }
    putlog(LOG_ERROR | LOG_SECURITY, "%s", format_result(format, code).c_str());
}
