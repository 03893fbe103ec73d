// The section editor of the web interface ("/config") and the pages that write and read the
// values file ("/save", "/load").
//
// The editor knows no section in particular: it draws and reads fields by their type, applies an
// action to the live values under the section's write lock and lets the section rebuild its rules
// with update() before the lock is released, so that requests see either the old rules or the new
// ones. Nothing reaches config.xml until "/save"; until then every page says so.
#pragma once

#include "config/section.h"

#include <string>
#include <string_view>
#include <vector>

class CGIMap;
struct CONNECTION_T;

// ---- the form reader (pure) ----

// Reads the form values of the field at `position` into `field`: "F<n>" and, by type, "F<n>_2",
// "F<n>_active" and "F<n>_<option value>". A disabled field is left alone; an optional one whose box
// is not ticked only becomes inactive; a secret field left empty keeps its value; a text area's
// CR LF line ends become LF. Throws ConfigError for a value that does not parse, lies outside its
// bounds, names no option, or holds a control character other than TAB, CR and LF (the field is
// then partly changed: callers read into a copy).
void editor_field_read(Field &field, const CGIMap &args, int position);
// Reads every field in order; one message per flawed field ("<comment> must be <nature>").
std::vector<std::string> editor_fields_read(FieldVector &fields, const CGIMap &args);
// An entry id: decimal digits only, within int; -1 for anything else.
int editor_id_parse(std::string_view text);
// True for a name the save and load pages take: a bare file name (no "/", no "..", no control
// character), to be found in the directory of the configuration file.
bool editor_file_name_ok(std::string_view name);

// ---- actions ----

// Applies the action the arguments name ("global", "add", "edit", "delete", "clone", "shift") to
// the section's live values, then runs update(), all under the section's write lock. Returns the
// error messages; on errors nothing of the action was applied. The caller has checked the token.
std::vector<std::string> editor_section_action(Section &section, const CGIMap &args);

// ---- views ----

// The read-only view of an entry: its shown fields (secrets as "********") and, with a `token`,
// one POST form (the token a hidden field, never in a link) whose buttons edit, delete (the button
// asks for a confirmation, "confirm" = "delete"), clone and, with `move_links`, move it; an empty
// token shows the fields only. Long words are broken every `linelength` bytes (0: never). The
// caller holds the entry's section lock.
void editor_item_display(std::string &page, const Item &item, bool move_links, const std::string &token,
                         int linelength);

// True while the live values differ from what was last saved to (or loaded from) the
// configuration file through the interface.
bool editor_unsaved();
// The notice of unsaved changes with its Save button; nothing when there are none.
void editor_unsaved_notice(std::string &page, const CONNECTION_T *connection);

// The pages.
void interface_page_config(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_save(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_load(std::string &page, const CGIMap &args, CONNECTION_T *connection);
