// The section objects of the process, created once at start-up in a fixed order.
#pragma once

#include "config/section.h"

#include <span>

// Constructs every section in its fixed order (each enters Section::map); the schema must be
// loaded. Called once by config().
void sections_create();

// The sections in construction order, with the fields each one's code reads.
struct SectionFactory {
    const char *name;
    void (*create)();
    std::span<const FieldLayout> (*globals_layout)();
    std::span<const FieldLayout> (*entry_layout)();
};
extern const SectionFactory SECTION_FACTORIES[];
extern const int SECTION_FACTORY_COUNT;
