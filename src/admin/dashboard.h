// The interface's front page and its menu.
//
// "/" is a dashboard: the charts of the last hour, the figures an administrator checks first
// (requests, cache hit ratio, bytes, active connections, busy workers, errors, blocks by filter,
// upstream parents up or down, all from metrics_figures(), so that they agree with "/metrics"), and
// a link to every page. It runs no other page, so it stays small whatever the cache or log holds.
//
// The menu groups the pages (Status, Configuration, Tools, Directory). On a narrow screen it folds
// behind its heading, which opens it: a check box and CSS, so it works without scripts, and every
// page is two taps away. The link of the page shown carries aria-current="page".
#pragma once

#include <string>
#include <string_view>

// The menu label of the page at `path`, or null when there is no such page: the interface's page
// table (interface_page_label), which the dispatcher above this module keeps and hands in.
using PageLabelFn = const char *(*)(std::string_view path);

// Appends the menu; `current` is the page path without its query ("/" for the dashboard).
void interface_menu_append(std::string &page, std::string_view current, PageLabelFn page_label);

// The dashboard ("/").
void interface_page_dashboard(std::string &page, PageLabelFn page_label);
