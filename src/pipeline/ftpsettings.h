// The "ftp" section: how the FTP gateway connects and how it sorts directory listings.
#pragma once

#include "config/section.h"
#include "pipeline/registry.h"

#include <span>
#include <string>

class FtpSection : public Section {
public:
    enum SortOrder : int { SORT_ASCENDING = 0, SORT_DESCENDING = 1 };
    enum SortField : int { SORT_NONE = 0, SORT_NAME = 1, SORT_SIZE = 2, SORT_DATE = 3 };

    static const FieldLayout GLOBALS[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout() { return {}; }

    // Registers `gateway` for the scheme "ftp": the gateway reads this section, so it sits above
    // it and the section table hands it in.
    explicit FtpSection(ProtocolFn gateway);
    void update() override {} // every value is read directly from its field

    int passive_get() { return atomic_read(passive_); }
    int timeout_get() { return atomic_read(timeout_); }
    // Position of the selected option: SortOrder and SortField.
    int sortorder_get() { return atomic_read(sortorder_); }
    int sortfield_get() { return atomic_read(sortfield_); }
    // The user name and password sent when a URL names no user (copied under the read lock).
    void default_login_get(std::string *user, std::string *password);

private:
    const int *passive_ = nullptr;
    const int *timeout_ = nullptr;
    const int *sortorder_ = nullptr;
    const int *sortfield_ = nullptr;
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern FtpSection *ftp_section;
