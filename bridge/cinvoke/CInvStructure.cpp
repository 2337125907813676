// Structure descriptions: members laid out at run time with C alignment.
#include <climits>
#include <cstdio>
#include <cstring>

#include "bridge/cinvoke/CInvAlloc.h"
#include "bridge/cinvoke/CInvInternal.h"

using namespace orv::cinvoke;

namespace {

const char kFinished[] = "the structure is already finished";
const char kDuplicate[] = "the structure already contains a member by that name";
const char kChildOpen[] = "the child structure is not finished";
const char kNotFinished[] = "the structure is not finished";
const char kNoMember[] = "cannot find member with that name";
const char kNullValue[] = "value_ptr cannot be NULL";
const char kUnknownType[] = "the member type is not an engine type";
// HashtableCreate picks the first prime above this, so every new structure starts with 53 buckets.
constexpr unsigned kInitialMembers = 16;

// Rounds up to a multiple of a positive alignment: AlignUp(5, 4) = (5 + 3) / 4 * 4 = 8, while 8
// stays 8. It works in long long so that offsets near INT_MAX do not overflow before the checks
// that follow.
long long AlignUp(long long value, int alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Common tail of both member kinds once the member's own checks have passed.
cinv_status_t AddMember(CInvContext* context, CInvStructure* structure, const char* name,
                        CInvStructure* child, int type, int size, int alignment) {
    // The duplicate check comes first, so a rejected name changes neither the table nor the
    // running offset.
    if (HashtableSearch(structure->members, name)) {
        SetError(context, CINV_E_INVAL, kDuplicate);
        return CINV_ERROR;
    }
    // The member goes at the next offset rounded to its own alignment: after a char ending at 1,
    // an int lands at 4 and moves nextoffset to 8.
    long long offset = AlignUp(structure->nextoffset, alignment);
    if (offset + size > INT_MAX) {
        // No block of that size could ever be had for an instance.
        SetNoMemory(context);
        return CINV_ERROR;
    }
    // Once the insert succeeds, the table owns the copied key and the member. If any step fails,
    // nothing has been stored (a failed insert leaves the table as it was), so both are released
    // here.
    char* key = CopyString(name);
    auto* member = static_cast<CInvStructureMember*>(Allocate(sizeof(CInvStructureMember)));
    if (!key || !member || !HashtableInsert(structure->members, key, member)) {
        Release(key);
        Release(member);
        SetNoMemory(context);
        return CINV_ERROR;
    }
    member->structtype = child;
    member->type = type;
    member->offset = static_cast<int>(offset);
    // The structure's alignment is its largest member alignment, which cinv_structure_finish uses
    // to pad the tail.
    if (alignment > structure->alignment) structure->alignment = alignment;
    structure->nextoffset = static_cast<int>(offset + size);
    SetSuccess(context);
    return CINV_SUCCESS;
}

// Operations without a name pass "" or size_out as the second pointer, so only the null checks
// matter. Both cases report kNullArgument.
bool CheckArguments(CInvContext* context, const void* structure, const void* name) {
    if (structure && name) return true;
    SetError(context, CINV_E_INVAL, kNullArgument);
    return false;
}

// Sets the context error itself, so callers only need to return on null.
CInvStructureMember* FindMember(CInvContext* context, CInvStructure* structure, const char* name) {
    auto* member = static_cast<CInvStructureMember*>(HashtableSearch(structure->members, name));
    if (!member) SetError(context, CINV_E_INVAL, kNoMember);
    return member;
}

// A nested member's size is the child's finished size including tail padding. A basic member takes
// its size from the type table.
int MemberSize(const CInvStructureMember* member) {
    return member->structtype ? member->structtype->nextoffset : TypeOf(member->type).size;
}

}  // namespace

extern "C" {

CInvStructure* cinv_structure_create(CInvContext* context) {
    if (!context) return nullptr;
    auto* structure = static_cast<CInvStructure*>(Allocate(sizeof(CInvStructure)));
    if (!structure) {
        SetNoMemory(context);
        return nullptr;
    }
    structure->members = HashtableCreate(kInitialMembers, HashString, EqualStrings);
    if (!structure->members) {
        Release(structure);
        SetNoMemory(context);
        return nullptr;
    }
    structure->nextoffset = 0;
    structure->finished = 0;
    structure->alignment = 1;
    SetSuccess(context);
    return structure;
}

cinv_status_t cinv_structure_add_member_value(CInvContext* context, CInvStructure* structure,
                                              const char* name, cinv_type_t type) {
    if (!context) return CINV_ERROR;
    if (!CheckArguments(context, structure, name)) return CINV_ERROR;
    // Only CHAR through PTR are accepted. The unsigned types 8 and 9 are rejected along with
    // numbers out of range, and a line goes to stderr as well as the context error.
    if (type < CINV_T_CHAR || type > CINV_T_PTR) {
        std::fprintf(stderr, "cinvoke developer error: unknown type %d\n", type);
        SetError(context, CINV_E_INVAL, kUnknownType);
        return CINV_ERROR;
    }
    if (structure->finished) {
        SetError(context, CINV_E_INVAL, kFinished);
        return CINV_ERROR;
    }
    const TypeInfo& info = TypeOf(type);
    return AddMember(context, structure, name, nullptr, type, info.size, info.alignment);
}

cinv_status_t cinv_structure_add_member_struct(CInvContext* context, CInvStructure* structure,
                                               const char* name, CInvStructure* type) {
    if (!context) return CINV_ERROR;
    if (!CheckArguments(context, structure, name) || !CheckArguments(context, type, name))
        return CINV_ERROR;
    if (structure->finished) {
        SetError(context, CINV_E_INVAL, kFinished);
        return CINV_ERROR;
    }
    // A finished child has a fixed size and alignment, which AddMember copies into the parent's
    // layout. A structure cannot become its own child, because it is still unfinished while
    // members are being added.
    if (!type->finished) {
        SetError(context, CINV_E_INVAL, kChildOpen);
        return CINV_ERROR;
    }
    return AddMember(context, structure, name, type, -1, type->nextoffset, type->alignment);
}

cinv_status_t cinv_structure_finish(CInvContext* context, CInvStructure* structure) {
    if (!context) return CINV_ERROR;
    if (!CheckArguments(context, structure, "")) return CINV_ERROR;
    if (structure->finished) {
        SetError(context, CINV_E_INVAL, kFinished);
        return CINV_ERROR;
    }
    // Pads the total size to the largest alignment so that consecutive instances stay aligned. For
    // example, char at 0, int at 4 and char at 8 give nextoffset 9 and alignment 4, so the size
    // becomes 12. From here on nextoffset holds the total size read by get_size, create_instance
    // and MemberSize.
    long long size = AlignUp(structure->nextoffset, structure->alignment);
    if (size > INT_MAX) {
        SetNoMemory(context);
        return CINV_ERROR;
    }
    structure->nextoffset = static_cast<int>(size);
    structure->finished = 1;
    SetSuccess(context);
    return CINV_SUCCESS;
}

cinv_status_t cinv_structure_get_size(CInvContext* context, CInvStructure* structure,
                                      int* size_out) {
    if (!context) return CINV_ERROR;
    if (!CheckArguments(context, structure, size_out)) return CINV_ERROR;
    if (!structure->finished) {
        SetError(context, CINV_E_INVAL, kNotFinished);
        return CINV_ERROR;
    }
    *size_out = structure->nextoffset;
    SetSuccess(context);
    return CINV_SUCCESS;
}

void* cinv_structure_create_instance(CInvContext* context, CInvStructure* structure) {
    if (!context) return nullptr;
    if (!CheckArguments(context, structure, "")) return nullptr;
    if (!structure->finished) {
        SetError(context, CINV_E_INVAL, kNotFinished);
        return nullptr;
    }
    // A structure without members still gets a distinct block.
    void* instance =
        Allocate(structure->nextoffset ? static_cast<std::size_t>(structure->nextoffset) : 1);
    if (!instance) {
        SetNoMemory(context);
        return nullptr;
    }
    SetSuccess(context);
    return instance;
}

// Copies exactly the member's size from value_ptr, so the caller's buffer must hold that many
// bytes, a nested structure's whole finished size included.
cinv_status_t cinv_structure_instance_set_value(CInvContext* context, CInvStructure* structure,
                                                void* instance, const char* name,
                                                const void* value_ptr) {
    if (!context) return CINV_ERROR;
    if (!CheckArguments(context, structure, name) || !CheckArguments(context, instance, name))
        return CINV_ERROR;
    if (!value_ptr) {
        SetError(context, CINV_E_INVAL, kNullValue);
        return CINV_ERROR;
    }
    CInvStructureMember* member = FindMember(context, structure, name);
    if (!member) return CINV_ERROR;
    std::memcpy(static_cast<char*>(instance) + member->offset, value_ptr,
                static_cast<std::size_t>(MemberSize(member)));
    SetSuccess(context);
    return CINV_SUCCESS;
}

// Returns a pointer into the instance rather than a copy. The pointer stays valid as long as the
// instance does.
void* cinv_structure_instance_get_value(CInvContext* context, CInvStructure* structure,
                                        void* instance, const char* name) {
    if (!context) return nullptr;
    if (!CheckArguments(context, structure, name) || !CheckArguments(context, instance, name))
        return nullptr;
    CInvStructureMember* member = FindMember(context, structure, name);
    if (!member) return nullptr;
    SetSuccess(context);
    return static_cast<char*>(instance) + member->offset;
}

// Takes no structure: the instance is released as one block.
cinv_status_t cinv_structure_delete_instance(CInvContext* context, void* instance) {
    if (!context) return CINV_ERROR;
    Release(instance);
    SetSuccess(context);
    return CINV_SUCCESS;
}

// A null structure still counts as success. Iterator removal releases each name and member record.
// Child structures that members point to are left alone and must be deleted on their own.
cinv_status_t cinv_structure_delete(CInvContext* context, CInvStructure* structure) {
    if (!context) return CINV_ERROR;
    if (structure) {
        HashtableIterator it;
        for (bool more = HashtableIteratorFirst(&it, structure->members); more;)
            more = HashtableIteratorRemove(&it);
        HashtableDestroy(structure->members, true);
        Release(structure);
    }
    SetSuccess(context);
    return CINV_SUCCESS;
}
}
