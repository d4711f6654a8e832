// Reference counting of TObject-derived objects. The count changes atomically; the release
// function runs once, on the thread that drops the last reference.
#include "netc/Include/tobject.h"

extern "C" uint32_t TObject_incRef(void* object) {
    if (object == nullptr) {
        return 0;
    }
    auto* o = static_cast<TObject*>(object);
    return __atomic_add_fetch(&o->refCount, 1u, __ATOMIC_ACQ_REL);
}

extern "C" uint32_t TObject_decRef(void* object) {
    if (object == nullptr) {
        return 0;
    }
    auto* o = static_cast<TObject*>(object);
    uint32_t count = __atomic_load_n(&o->refCount, __ATOMIC_ACQUIRE);
    do {
        if (count == 0) {
            return 0;  // never below zero: a surplus drop must not release twice
        }
    } while (!__atomic_compare_exchange_n(&o->refCount, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    if (count == 1 && o->release != nullptr) {
        o->release(o);
    }
    return count - 1;
}
