// The interface's pages of the authentication subsystem: "/password" (a password turned into the
// scrambled value configuration fields store), "/ldap" (the directory cache looked up by login
// name) and the "/ldapcache" export.
#include "admin/cgi.h"
#include "admin/formtoken.h"
#include "admin/interface.h"
#include "auth/ldap.h"
#include "auth/scramble.h"
#include "runtime/misc.h"

#include <string>
#include <vector>

// ---- password --------------------------------------------------------------------------------------

void interface_page_password(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    // The three fields come from the form below: "active" is the key, "scode" the password and
    // "scode1" its confirmation.
    const std::string &key = args.get("active"), &password = args.get("scode"), &again = args.get("scode1");
    page += "<table class=\"bigdialog\">\n"
            "<tr class=\"dialoghead\"><td colspan=\"2\">Generate Encrypted Password</td></tr>\n";
    // If either password field is empty, the blank form comes back, so a submission with one field
    // left empty never reaches the mismatch message.
    if (password.empty() || again.empty()) {
        // The key field is never filled in: shown, this installation's key would let anyone who
        // may see this page read every stored password.
        page += "<tr><td colspan=\"2\">Turns a password into the encrypted value that configuration fields "
                "such as the directory's bind password store, so that config.xml does not show it in clear. "
                "Leave the key empty to encrypt for this installation; to make a value for another "
                "installation, enter the key from its file " +
                std::string(SCRAMBLE_KEY_FILE) +
                " (beside its config.xml).</td></tr>\n"
                "<form action=\"password\" method=\"POST\">\n";
        // The token field sits inside the form, so it is posted together with the three inputs.
        interface_token_field(page, c);
        page += "<tr><td>Key (empty: this installation's)</td>"
                "<td><input type=\"password\" name=\"active\" value=\"\" size=\"60\" "
                "autocomplete=\"off\"></td></tr>\n"
                "<tr><td>Password</td><td><input type=\"password\" name=\"scode\" value=\"\" size=\"60\" "
                "autocomplete=\"off\"></td></tr>\n"
                "<tr><td>Confirm Password</td><td><input type=\"password\" name=\"scode1\" value=\"\" "
                "size=\"60\" "
                "autocomplete=\"off\"></td></tr>\n"
                "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Change password\"></td></tr>\n"
                "</form>\n</table>\n";
        return;
    }
    page += "<tr><td colspan=\"2\">\n";
    // The checks run in order: permission, then the key's characters, then the match. Nothing is
    // scrambled unless all three pass.
    if (!interface_may_act(c, args, "/password")) {
        interface_reload_notice(page);
    } else if (!key.empty() && !scramble_key_valid(key)) {
        page += "Please use only <font><B>Alphanumeric Characters.</b></font>\n<BR><a "
                "href=\"/password\">Click here "
                "to try again.</a>\n";
    } else if (password != again) {
        page +=
            "The Entered <font><B>\"Password\"</b></font> and the <font><B>\"Confirm Password\"</b></font> "
            "fields do not match or, are empty.<BR><a href=\"/password\">Click here to try again.</a>\n";
    } else {
        // An empty key uses this installation's own key; a typed key enciphers the value for the
        // installation that key belongs to.
        std::string value = key.empty() ? scramble_installation(password) : scramble(key, password);
        // An empty result means nothing was produced. It is blamed on a missing key only when this
        // installation's key was asked for and is not ready; every other empty result is reported
        // as an over-long password.
        if (value.empty()) {
            page += key.empty() && !scramble_installation_ready()
                        ? "This installation has no key (see the log): nothing was encrypted.\n"
                        : "The password is too long (at most 1022 bytes): nothing was encrypted.\n";
        } else {
            page += "<table class=\"list\"><tr class=\"listeven\"><td align=\"center\" width=\"25%\">";
            // The scrambled value is HTML-escaped before it goes into the page.
            html_append(page, value);
            page += "</td></tr>\n</table>\n";
        }
    }
    // This closes the cell and table opened above, on every path except the blank form, which has
    // already returned.
    page += "</td></tr>\n</table>\n";
}

// ---- the directory cache ---------------------------------------------------------------------------

void interface_page_ldap(std::string &page, const CGIMap &args, CONNECTION_T *) {
    // The login name is echoed back into the input, escaped. The hidden "show" field marks a
    // submitted form, so a plain visit gets only the form.
    const std::string &upn = args.get("upn");
    page += "<table class=\"bigdialog\">\n"
            "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Ldap</td></tr>\n"
            "<form action=\"ldap\" method=\"POST\">\n"
            "<tr><td>Enter the Login Attributes to identify DN</td><td><input type=\"text\" name=\"upn\" "
            "value=\"";
    html_append(page, upn);
    page += "\" size=\"125\"></td></tr>\n"
            "<input type=\"hidden\" name=\"show\" value=\"yes\">\n"
            "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Look up\"></td></tr>\n"
            "</form>\n</table>\n";
    // A first visit has no "show=yes", so it stops here and leaves the directory cache alone.
    if (args.get("show") != "yes")
        return;
    // Copied out of the cache first; the HTML is made without its lock.
    std::vector<LdapRecord> records = ldap_cache_find(upn);
    page +=
        "<div class=\"tablewrap\"><table class=\"list\">\n"
        "<tr class=\"listhead\"><td>Login Attribute</td><td>LDAP Domain</td><td>LDAP Profiles</td></tr>\n";
    // When nothing matches, a single row echoes the name with both placeholders, and the loop
    // below adds nothing.
    if (records.empty()) {
        page += "<tr class=\"listeven\"><td>";
        html_append(page, upn);
        page += "</td><td>No matching Domain</td><td>No matching groups</td></tr>\n";
    }
    int row = 0;
    for (const LdapRecord &r : records) {
        // Rows alternate, starting with "listeven" for the first record.
        page += row++ % 2 ? "<tr class=\"listodd\"><td>" : "<tr class=\"listeven\"><td>";
        html_append(page, r.name);
        page += "<br>";
        html_append(page, r.dn);
        page += "</td><td>";
        html_append(page, r.domain);
        page += "</td><td>";
        // A record without groups shows the placeholder; otherwise each group is shown bold,
        // followed by a space.
        if (r.groups.empty())
            page += "No matching groups";
        for (const std::string &group : r.groups) {
            page += "<b>";
            // Each group passes through ldap_group_shown before escaping; the export below uses
            // the same form.
            html_append(page, ldap_group_shown(group));
            page += "</b> ";
        }
        page += "</td></tr>\n";
    }
    page += "</table></div>\n";
}

// The export is plain text, not HTML: one line per cached record, with tab-separated fields and no
// escaping.
std::string interface_page_sendldap() {
    std::string text;
    for (const LdapRecord &r : ldap_cache_rows()) {
        std::string line = r.name + "\t" + r.dn;
        // The groups column is left out entirely when there are none, so a line has either two
        // fields or three (name, DN, comma-joined groups).
        if (!r.groups.empty()) {
            line += "\t";
            for (std::size_t i = 0; i < r.groups.size(); i++)
                line += (i ? "," : "") + ldap_group_shown(r.groups[i]);
        }
        // Long lines are cut so that each line is at most 4096 bytes with its newline; a 5000-byte
        // line keeps 4095 bytes. The cut may fall inside a group name or a multi-byte character.
        if (line.size() > 4095)
            line.resize(4095);
        text += line + "\n";
    }
    return text;
}
