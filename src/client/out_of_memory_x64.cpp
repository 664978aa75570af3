#include "out_of_memory.h"

#include <windows.h>

#include "exextra.h"
#include "system_function.h"

// The exception is raised by hand exactly as Microsoft's compiler raises
// `throw std::bad_alloc()`, so that hosts built by that compiler catch it as
// their own; nothing here involves GCC's exception machinery.
// The records below are that compiler's x64 layouts, of offsets from the
// image base.

#if defined(_WIN64)

// That compiler's x64 throw information names functions and records by
// their 32-bit offsets from the image base of the module that throws, and the
// image base travels with the exception as its fourth parameter.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// A locator that carries its own offset, from which a reader finds the base.
DWORD const LOCATOR_SIGNATURE_WITH_BASE = 1;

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

struct CatchableType {
    DWORD properties;
    LONG type;
    Displacement displacement;
    int size;
    LONG copy;
};

struct CatchableTypeArray {
    int count;
    LONG types[2];
};

struct ThrowInfo {
    DWORD attributes;
    LONG destructor;
    LONG forward_compatibility;
    LONG catchable_types;
};

// What typeid and dynamic_cast read, through the slot before the vftable's
// functions; catching needs none of it.
struct BaseClassDescriptor {
    LONG type;
    DWORD contained_bases;
    Displacement displacement;
    DWORD attributes;
    LONG hierarchy;
};

struct ClassHierarchyDescriptor {
    DWORD signature;
    DWORD attributes;
    DWORD base_count;
    LONG bases;
};

struct CompleteObjectLocator {
    DWORD signature;
    DWORD offset;
    DWORD constructor_displacement_offset;
    LONG type;
    LONG hierarchy;
    LONG self;
};

struct BadAlloc;
using DeletingDestructor = BadAlloc* (*)(BadAlloc*, unsigned);
using WhatFunction = char const* (*)(BadAlloc const*);

struct BadAllocVftable {
    CompleteObjectLocator const* locator;
    DeletingDestructor deleting_destructor;
    WhatFunction what;
};

struct BadAlloc {
    DeletingDestructor const* vftable;
    char const* what;
    int do_free;
};
static_assert(sizeof(BadAlloc) == 24, "the layout of the compiler's std::bad_alloc");

char const BAD_ALLOCATION[] = "bad allocation";

BadAlloc* delete_bad_alloc(BadAlloc* self, unsigned)
{
    // The object never owns heap memory, and nobody allocates one with this
    // library's allocator: there is nothing to free.
    return self;
}

char const* bad_alloc_what(BadAlloc const* self)
{
    return self->what != nullptr ? self->what : "Unknown exception";
}

void destroy_bad_alloc(BadAlloc*) {}

// The offsets are filled in before each raise: an offset from the image base
// is no constant GCC can write into data.
TypeDescriptor bad_alloc_type = {nullptr, nullptr, EXEXTRA_BAD_ALLOC_TYPE_NAME};
TypeDescriptor exception_type = {nullptr, nullptr, EXEXTRA_EXCEPTION_TYPE_NAME};
BaseClassDescriptor bad_alloc_base = {0, 1, {0, -1, 0}, 0, 0};
BaseClassDescriptor exception_base = {0, 0, {0, -1, 0}, 0, 0};
LONG bad_alloc_bases[2] = {0, 0};
ClassHierarchyDescriptor bad_alloc_hierarchy = {0, 0, 2, 0};
CompleteObjectLocator bad_alloc_locator = {LOCATOR_SIGNATURE_WITH_BASE, 0, 0, 0, 0, 0};

BadAllocVftable const bad_alloc_vftable = {&bad_alloc_locator, &delete_bad_alloc, &bad_alloc_what};

BadAlloc* copy_bad_alloc(BadAlloc* self, BadAlloc const* other)
{
    self->vftable = &bad_alloc_vftable.deleting_destructor;
    self->what = other->what;
    self->do_free = 0;
    return self;
}

CatchableType bad_alloc_catchable = {0, 0, {0, -1, 0}, sizeof(BadAlloc), 0};
CatchableType exception_catchable = {0, 0, {0, -1, 0}, sizeof(BadAlloc), 0};
CatchableTypeArray catchable_types = {2, {0, 0}};
ThrowInfo bad_alloc_throw_info = {0, 0, 0, 0};

unsigned char const* image_base()
{
    return reinterpret_cast<unsigned char const*>(&__ImageBase);
}

void set_offset(LONG& field, void const* target)
{
    // Two threads out of memory at once store the same value.
    (void)InterlockedExchange(&field, static_cast<LONG>(static_cast<unsigned char const*>(target) - image_base()));
}

void set_function_offset(LONG& field, void (*target)())
{
    set_offset(field, reinterpret_cast<void const*>(target));
}

template <typename Function>
void (*as_code(Function function))()
{
    return reinterpret_cast<void (*)()>(function);
}

void fill_offsets()
{
    set_offset(bad_alloc_base.type, &bad_alloc_type);
    set_offset(bad_alloc_base.hierarchy, &bad_alloc_hierarchy);
    set_offset(exception_base.type, &exception_type);
    set_offset(exception_base.hierarchy, &bad_alloc_hierarchy);
    set_offset(bad_alloc_bases[0], &bad_alloc_base);
    set_offset(bad_alloc_bases[1], &exception_base);
    set_offset(bad_alloc_hierarchy.bases, bad_alloc_bases);
    set_offset(bad_alloc_locator.type, &bad_alloc_type);
    set_offset(bad_alloc_locator.hierarchy, &bad_alloc_hierarchy);
    set_offset(bad_alloc_locator.self, &bad_alloc_locator);

    set_offset(bad_alloc_catchable.type, &bad_alloc_type);
    set_function_offset(bad_alloc_catchable.copy, as_code(&copy_bad_alloc));
    set_offset(exception_catchable.type, &exception_type);
    set_function_offset(exception_catchable.copy, as_code(&copy_bad_alloc));
    set_offset(catchable_types.types[0], &bad_alloc_catchable);
    set_offset(catchable_types.types[1], &exception_catchable);
    set_function_offset(bad_alloc_throw_info.destructor, as_code(&destroy_bad_alloc));
    set_offset(bad_alloc_throw_info.catchable_types, &catchable_types);
}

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
    if (locator == nullptr || locator->signature != LOCATOR_SIGNATURE_WITH_BASE || locator->type == 0) {
        return nullptr;
    }
    // The locator's own offset gives the base its other offsets count from.
    auto const* const base = reinterpret_cast<unsigned char const*>(locator) - locator->self;
    return reinterpret_cast<TypeDescriptor const*>(base + locator->type)->type_info_vftable;
}

void set_type_info_vftable(TypeDescriptor& type, void const* vftable)
{
    (void)InterlockedExchangePointer(const_cast<PVOID volatile*>(&type.type_info_vftable),
                                     const_cast<void*>(vftable));
}

} // namespace

[[noreturn]] void raise_out_of_memory()
{
    fill_offsets();
    void const* const type_info_vftable = find_type_info_vftable();
    set_type_info_vftable(bad_alloc_type, type_info_vftable);
    set_type_info_vftable(exception_type, type_info_vftable);

    // The object may live on this frame: handlers run above it, and the
    // runtime destroys it before the stack is given back.
    BadAlloc object = {&bad_alloc_vftable.deleting_destructor, BAD_ALLOCATION, 0};
    ULONG_PTR const parameters[4] = {EXEXTRA_THROW_MAGIC, reinterpret_cast<ULONG_PTR>(&object),
                                     reinterpret_cast<ULONG_PTR>(&bad_alloc_throw_info),
                                     reinterpret_cast<ULONG_PTR>(image_base())};
    RaiseException(EXEXTRA_OUT_OF_MEMORY_CODE, EXCEPTION_NONCONTINUABLE, 4, parameters);
    // A non-continuable exception never returns here. Not a loop: Wine's
    // x64 unwinder follows a jump to itself for ever.
#if defined(_MSC_VER)
    __debugbreak();
#else
    __builtin_trap();
#endif
}

#endif
