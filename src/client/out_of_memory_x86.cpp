#include "out_of_memory.h"

#include <windows.h>

#include "exextra.h"
#include "system_function.h"

// The exception is raised by hand exactly as Microsoft's compiler raises
// `throw std::bad_alloc()`, so that hosts built by that compiler catch it as
// their own; nothing here involves GCC's exception machinery.
// The records below are that compiler's i386 layouts, of pointers.

#if !defined(_WIN64)

namespace {


struct TypeDescriptor {
    void const* type_info_vftable;
    void* spare; // the runtime caches the undecorated name here
    char name[20];
};

struct Displacement {
    int member;
    int vbtable;
    int vbtable_entry;
};

struct BadAlloc;

// GCC warns that thiscall is meant for members, and honours it all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
using DeletingDestructor = BadAlloc*(__attribute__((thiscall)) *)(BadAlloc*, unsigned);
using WhatFunction = char const*(__attribute__((thiscall)) *)(BadAlloc const*);
using Destructor = void(__attribute__((thiscall)) *)(BadAlloc*);
using CopyFunction = BadAlloc*(__attribute__((thiscall)) *)(BadAlloc*, BadAlloc const*);
#pragma GCC diagnostic pop

struct CatchableType {
    unsigned properties;
    TypeDescriptor* type;
    Displacement displacement;
    int size;
    CopyFunction copy;
};

struct CatchableTypeArray {
    int count;
    CatchableType const* types[2];
};

struct ThrowInfo {
    unsigned attributes;
    Destructor destructor;
    void const* forward_compatibility;
    CatchableTypeArray const* catchable_types;
};

// What typeid and dynamic_cast read, through the slot before the vftable's
// functions; catching needs none of it.
struct BaseClassDescriptor {
    TypeDescriptor* type;
    unsigned contained_bases;
    Displacement displacement;
    unsigned attributes;
};

struct ClassHierarchyDescriptor {
    unsigned signature;
    unsigned attributes;
    unsigned base_count;
    BaseClassDescriptor const* const* bases;
};

struct CompleteObjectLocator {
    unsigned signature;
    unsigned offset;
    unsigned constructor_displacement_offset;
    TypeDescriptor* type;
    ClassHierarchyDescriptor const* hierarchy;
};

struct BadAllocVftable {
    CompleteObjectLocator const* locator;
    DeletingDestructor deleting_destructor;
    WhatFunction what;
};

struct BadAlloc {
    DeletingDestructor const* vftable;
    char const* what;
    bool do_free;
};
static_assert(sizeof(BadAlloc) == 12, "the layout of the compiler's std::bad_alloc");

char const BAD_ALLOCATION[] = "bad allocation";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

__attribute__((thiscall)) BadAlloc* delete_bad_alloc(BadAlloc* self, unsigned)
{
    // The object never owns heap memory, and nobody allocates one with this
    // library's allocator: there is nothing to free.
    return self;
}

__attribute__((thiscall)) char const* bad_alloc_what(BadAlloc const* self)
{
    return self->what != nullptr ? self->what : "Unknown exception";
}

__attribute__((thiscall)) void destroy_bad_alloc(BadAlloc*) {}

// The type_info vftable is filled in before each raise.
TypeDescriptor bad_alloc_type = {nullptr, nullptr, EXEXTRA_BAD_ALLOC_TYPE_NAME};
TypeDescriptor exception_type = {nullptr, nullptr, EXEXTRA_EXCEPTION_TYPE_NAME};

BaseClassDescriptor const bad_alloc_base = {&bad_alloc_type, 1, {0, -1, 0}, 0};
BaseClassDescriptor const exception_base = {&exception_type, 0, {0, -1, 0}, 0};
BaseClassDescriptor const* const bad_alloc_bases[2] = {&bad_alloc_base, &exception_base};
ClassHierarchyDescriptor const bad_alloc_hierarchy = {0, 0, 2, bad_alloc_bases};
CompleteObjectLocator const bad_alloc_locator = {0, 0, 0, &bad_alloc_type, &bad_alloc_hierarchy};

BadAllocVftable const bad_alloc_vftable = {&bad_alloc_locator, &delete_bad_alloc, &bad_alloc_what};

__attribute__((thiscall)) BadAlloc* copy_bad_alloc(BadAlloc* self, BadAlloc const* other)
{
    self->vftable = &bad_alloc_vftable.deleting_destructor;
    self->what = other->what;
    self->do_free = false;
    return self;
}

#pragma GCC diagnostic pop

CatchableType const bad_alloc_catchable = {0, &bad_alloc_type, {0, -1, 0}, sizeof(BadAlloc), &copy_bad_alloc};
CatchableType const exception_catchable = {0, &exception_type, {0, -1, 0}, sizeof(BadAlloc), &copy_bad_alloc};
CatchableTypeArray const catchable_types = {2, {&bad_alloc_catchable, &exception_catchable}};
ThrowInfo const bad_alloc_throw_info = {0, &destroy_bad_alloc, nullptr, &catchable_types};

// msvcrt exports no type_info vftable, but its std::exception vftable's
// locator leads to a type descriptor, whose first field is that vftable.
// Looked up at run time so that the library's imports stay as they are.
void const* find_type_info_vftable()
{
    auto const* const exception_vftable = find_system_function<CompleteObjectLocator const* const*>(
        GetModuleHandleW(L"msvcrt.dll"), "??_7exception@@6B@");
    if (exception_vftable == nullptr) {
        return nullptr;
    }
    CompleteObjectLocator const* const locator = exception_vftable[-1];
    if (locator == nullptr || locator->type == nullptr) {
        return nullptr;
    }
    return locator->type->type_info_vftable;
}

void set_type_info_vftable(TypeDescriptor& type, void const* vftable)
{
    // Two threads out of memory at once store the same value.
    (void)InterlockedExchangePointer(const_cast<PVOID volatile*>(&type.type_info_vftable),
                                     const_cast<void*>(vftable));
}

} // namespace

[[noreturn]] void raise_out_of_memory()
{
    void const* const type_info_vftable = find_type_info_vftable();
    set_type_info_vftable(bad_alloc_type, type_info_vftable);
    set_type_info_vftable(exception_type, type_info_vftable);

    // The object may live on this frame: handlers run above it, and the
    // runtime destroys it before the stack is given back.
    BadAlloc object = {&bad_alloc_vftable.deleting_destructor, BAD_ALLOCATION, false};
    ULONG_PTR const parameters[3] = {EXEXTRA_THROW_MAGIC, reinterpret_cast<ULONG_PTR>(&object),
                                     reinterpret_cast<ULONG_PTR>(&bad_alloc_throw_info)};
    RaiseException(EXEXTRA_OUT_OF_MEMORY_CODE, EXCEPTION_NONCONTINUABLE, 3, parameters);
    for (;;) {
        // A non-continuable exception never returns here.
    }
}

#endif
