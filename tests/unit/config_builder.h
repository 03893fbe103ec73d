// Configuration documents for the tests: the shipped schema and values, and values documents built
// a section and an entry at a time.
#pragma once

#include "config/configfile.h"
#include "config/xml.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#ifndef KORVANE_SOURCE_DIR
#error "KORVANE_SOURCE_DIR must name the source tree"
#endif

// A file of the source tree, such as "etc/config.xml".
inline std::string source_file(const std::string &relative) {
    return std::string(KORVANE_SOURCE_DIR) + "/" + relative;
}

// Loads the shipped schema (etc/section.xml), which the sections' constructors read.
inline testing::AssertionResult shipped_schema_load() {
    std::string error;
    if (schema_load_file(source_file("etc/section.xml").c_str(), &error))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "etc/section.xml: " << error;
}

// The shipped values (etc/config.xml), each `from` of `edits` replaced by its `to` once; a `from`
// that is not there fails the test.
inline std::string shipped_config(const std::vector<std::pair<std::string, std::string>> &edits = {}) {
    std::string text = read_file(source_file("etc/config.xml"));
    for (const auto &[from, to] : edits) {
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from << " is not in etc/config.xml";
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
    }
    return text;
}

// Field name to value (or to the attributes of its element, such as active="true").
using Fields = std::map<std::string, std::string>;

// <name attributes>text</name>
inline std::string config_element(const std::string &name, const std::string &text,
                                  const std::string &attributes = "") {
    return "<" + name + (attributes.empty() ? "" : " " + attributes) + ">" + text + "</" + name + ">";
}

// One element per name of `order`, in that order (sections read fields by position), each with its
// text from `values` and its attributes from `attributes`; a name missing from `values` is empty.
inline std::string config_fields(const std::vector<std::string> &order, const Fields &values,
                                 const Fields &attributes = {}) {
    std::string xml;
    for (const std::string &name : order) {
        auto value = values.find(name);
        auto attribute = attributes.find(name);
        xml += config_element(name, value == values.end() ? "" : value->second,
                              attribute == attributes.end() ? "" : attribute->second);
    }
    return xml;
}

// One entry of a section: the element `kind` around its fields (see config_fields).
inline std::string config_entry(const std::string &kind, const std::vector<std::string> &order,
                                const Fields &values, const Fields &attributes = {}) {
    return config_element(kind, config_fields(order, values, attributes));
}

// The general section's globals (with the given host name) and `entries`.
inline std::string config_general(const std::string &hostname, const std::string &entries = "") {
    return config_element("general", config_element("hostname", hostname) +
                                         "<linelength>80</linelength><poolsize>5</poolsize>"
                                         "<pooltimeout>9</pooltimeout>" +
                                         entries);
}

// Writes a values document holding the given section elements to `path` and loads it as start-up
// loads config.xml. `flag` 1 replaces every section's entries, 0 appends. config_load's result:
// 1 when everything loaded.
inline int config_load_sections(const std::string &path, const std::string &sections, int flag = 1) {
    write_file(path, "<korvane>" + sections + "</korvane>");
    return config_load(flag, path.c_str());
}
