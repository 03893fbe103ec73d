// Atom: an intrusive reference count for objects that several owners share (an access rule's
// statistics set, a bandwidth group). The creator holds the first reference; whoever drops the last
// one destroys the object.
#pragma once

#include <mutex>

// Guards the count of every Atom. Taken only inside New(), Delete() and Count(), and never held
// across anything else, so it sits last in every lock order.
extern std::mutex atomlock;

class Atom {
public:
    Atom() = default;
    Atom(const Atom &) = delete;
    Atom &operator=(const Atom &) = delete;
    // Destroying an object that is still referenced (count not 0) is a fatal assertion.
    virtual ~Atom();

    // Adds one reference and returns this object. Takes atomlock: the caller must not hold it.
    Atom *New();
    // Drops one reference. Returns true when it was the last one: the caller must then destroy the
    // object. Takes atomlock: the caller must not hold it.
    bool Delete();
    // Current number of references (1 after construction). Takes atomlock.
    int Count() const;

private:
    int count_ = 1; // guarded by atomlock
};
