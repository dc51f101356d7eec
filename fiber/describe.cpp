/*
 * Puts a wait object into words for a dump by trying describers until one accepts it: added ones
 * first, then the built-in kinds, then the bare type name with the address. Composites call back
 * into describeSync for their members, and a depth counter in fiberGlobals bounds that recursion.
 */
#include "fiber/describe.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "fiber/detail/globals.h"
#include "fiber/detail/wait_queue.h"
#include "fiber/fiber.h"

namespace fiber {

using detail::fiberGlobals;

namespace {

// Composites inside composites are described this deep.
constexpr int maxNesting = 4;

// Appends a type name from its mangled form without allocating: plain and
// namespaced class names are spelt out, anything else stays mangled.
void appendTypeName(const char* mangled, DumpLine& out) {
    constexpr int maxParts = 8;
    const char* part[maxParts];
    std::size_t length[maxParts];
    int parts = 0;
    bool nested = *mangled == 'N';
    const char* p = nested ? mangled + 1 : mangled;
    while (parts < maxParts && *p >= '1' && *p <= '9') {
        char* rest = nullptr;
        unsigned long n = std::strtoul(p, &rest, 10);
        // A length running past the end of the string ends the parse, so no part reaches beyond
        // the terminator.
        if (std::strlen(rest) < n) break;
        part[parts] = rest;
        length[parts++] = n;
        p = rest + n;
        if (!nested) break;
    }
    // The whole name must have been consumed: "N5fiber6SignalE" leaves p at "E" and gives
    // fiber::Signal, while a template stops at its "I" and a ninth part at the limit, so both stay
    // mangled.
    bool spelt = parts > 0 && (nested ? std::strcmp(p, "E") == 0 : *p == '\0');
    if (!spelt) {
        out.word(mangled);
        return;
    }
    for (int i = 0; i < parts; ++i) {
        if (i) out.text("::");
        if (length[i] == 12 && std::strncmp(part[i], "_GLOBAL__N_1", 12) == 0)
            out.text("(anonymous_namespace)");
        else
            out.text(part[i], length[i]);
    }
}

struct DoneSearch {
    const Sync* sync;
    const Fiber* owner;
};

void findDoneOwner(Fiber* f, void* ctx) {
    auto* search = static_cast<DoneSearch*>(ctx);
    if (&f->done == search->sync) search->owner = f;
}

bool describeComposite(const Sync* s, DumpLine& out) {
    auto* any = dynamic_cast<const SyncOr*>(s);
    if (!any) return false;
    out.text("first of (");
    int& nesting = fiberGlobals.describeNesting;
    // The outermost composite sees 0, so a fifth level sees 4 and prints only "first of (...)",
    // leaving the counter as it was.
    if (nesting >= maxNesting) return out.text("...)"), true;
    ++nesting;
    const char* separator = "";
    for (const Sync* member : any->syncs) {
        if (!member) continue;
        out.text(separator);
        describeSync(member, out);
        separator = ", ";
    }
    --nesting;
    out.text(")");
    return true;
}

bool describeDone(const Sync* s, DumpLine& out) {
    DoneSearch search{s, nullptr};
    // The owner is found by address, walking the fibers.
    forEachFiber(findDoneOwner, &search);
    if (!search.owner) return false;
    out.text("done of ").word(search.owner->name()).text(" ").address(search.owner);
    return true;
}

bool describeWaitNode(const Sync* s, DumpLine& out) {
    auto* node = dynamic_cast<const WaitNode*>(s);
    if (!node) return false;
    out.text(node->waitsFor).text(" ").address(node->primitive);
    return true;
}

}  // namespace

bool addSyncDescriber(SyncDescriber describe) {
    // A full table is left unchanged, which keeps the index below in range.
    if (fiberGlobals.describerCount == fiberGlobals.maxDescribers) return false;
    fiberGlobals.describers[fiberGlobals.describerCount++] = describe;
    return true;
}

void describeSync(const Sync* s, DumpLine& out) {
    for (std::size_t i = fiberGlobals.describerCount; i-- > 0;)
        if (fiberGlobals.describers[i](s, out)) return;
    if (describeComposite(s, out) || describeDone(s, out) || describeWaitNode(s, out)) return;
    // The match is exact, so a class derived from Signal falls through and shows its own type
    // name. s must not be null, as typeid reads the object.
    if (typeid(*s) == typeid(Signal)) {
        out.text("signal ").address(s);
        return;
    }
    appendTypeName(typeid(*s).name(), out);
    out.text(" ").address(s);
}

}  // namespace fiber
