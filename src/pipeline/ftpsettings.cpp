/*
 * Declares the ftp section's six global fields and, in the constructor, keeps pointers to the
 * passive, timeout and two sort fields so their getters read them with atomic_read and no lock.
 * The login strings are instead copied under the read lock. Construction also registers the
 * gateway for the ftp scheme.
 */
#include "pipeline/ftpsettings.h"

const FieldLayout FtpSection::GLOBALS[] = {
    {0, "passive", FIELD_BOOL},   {1, "timeout", FIELD_INT},
    {2, "user", FIELD_STRING},    {3, "password", FIELD_STRING},
    {4, "sortorder", FIELD_STRING_SELECT_ONE}, {5, "sortfield", FIELD_STRING_SELECT_ONE},
};

std::span<const FieldLayout> FtpSection::globals_layout() { return GLOBALS; }

FtpSection *ftp_section = nullptr;

FtpSection::FtpSection(ProtocolFn gateway) : Section("ftp", LOCK_RW) {
    layout_require(GLOBALS, {});
    passive_ = &globals[0].value;
    timeout_ = &globals[1].value;
    sortorder_ = &globals[4].value;
    sortfield_ = &globals[5].value;
    protocols.Add(gateway, "ftp");
}

void FtpSection::default_login_get(std::string *user, std::string *password) {
    read_lock();
    *user = globals[2].text;
    *password = globals[3].text;
    unlock();
}
