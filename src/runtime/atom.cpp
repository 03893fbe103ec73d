#include "runtime/atom.h"

#include "runtime/assert.h"

static constexpr const char kModule[] = "src/atom";

std::mutex atomlock;

Atom::~Atom() {
    int count;
    {
        std::lock_guard guard(atomlock);
        count = count_;
    }
    // A holder left would go on using freed memory: stop while the state still makes sense.
    if (count != 0) [[unlikely]]
        fatal_assertion(kModule, __LINE__, "~Atom");
}

Atom *Atom::New() {
    std::lock_guard guard(atomlock);
    count_++;
    return this;
}

bool Atom::Delete() {
    int left;
    {
        std::lock_guard guard(atomlock);
        left = --count_;
    }
    // More releases than references: some owner released twice and may still use the object.
    FATAL_ASSERT(left >= 0);
    return left == 0;
}

int Atom::Count() const {
    std::lock_guard guard(atomlock);
    return count_;
}
