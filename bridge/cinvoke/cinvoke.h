/*
 * C/Invoke: calls C functions whose signature is known only at run time.
 *
 * A signature is two format strings with one letter per C type, read
 * case-insensitively:
 *   c char, s short, i int, l long, e long long, f float, d double, p pointer,
 *   b unsigned char, w unsigned short
 * and the digits 2, 4 and 8 for short, int and long long. Sizes are those of
 * this machine (LP64: long and pointers are 8 bytes). A char or short argument
 * reaches the callee widened as C widens it: c and s with their sign, b and w
 * with zeros; a b or w result is read unsigned.
 *
 * Every operation except the two error getters and cinv_context_delete leaves
 * its outcome in the context: code 0 and "call succeeded" after a success,
 * otherwise a system error code and its text. Operations return nonzero (or
 * a non-null object) on success and 0 (or NULL) on failure.
 *
 * On x86-64 every calling convention below means the System V AMD64 one.
 * A context is used by one thread at a time; function descriptors are
 * read-only after creation and may be shared.
 */
#ifndef ORV_BRIDGE_CINVOKE_CINVOKE_H
#define ORV_BRIDGE_CINVOKE_CINVOKE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int cinv_status_t;
#define CINV_ERROR 0
#define CINV_SUCCESS 1

typedef int cinv_callconv_t;
enum {
    CINV_CC_CDECL = 0,
    CINV_CC_STDCALL = 1,
    CINV_CC_FASTCALL = 2,
    CINV_CC_DEFAULT = CINV_CC_CDECL
};

/* Engine type numbers: the position of the letter in "csilefdpbw". Structure
 * members take the first eight; their layout does not depend on the sign. */
typedef int cinv_type_t;
enum {
    CINV_T_CHAR = 0,
    CINV_T_SHORT = 1,
    CINV_T_INT = 2,
    CINV_T_LONG = 3,
    CINV_T_EXTRALONG = 4,
    CINV_T_FLOAT = 5,
    CINV_T_DOUBLE = 6,
    CINV_T_PTR = 7,
    CINV_T_UCHAR = 8,
    CINV_T_USHORT = 9
};

/* Error codes the engine reports (Windows system error numbers). */
#define CINV_E_SUCCESS 0
#define CINV_E_INVALIDHANDLE 6
#define CINV_E_NOMEM 8
#define CINV_E_INVAL 87
#define CINV_E_MODNOTFOUND 126
#define CINV_E_PROCNOTFOUND 127

typedef struct CInvContext CInvContext;
typedef struct CInvLibrary CInvLibrary;
typedef struct CInvFunction CInvFunction;
typedef struct CInvCallback CInvCallback;
typedef struct CInvStructure CInvStructure;

/* Called by a callback stub: the prototype, one pointer per parameter value,
 * the buffer for the return value (8 bytes, zeroed) and the user data. */
typedef void (*cinv_cbfunc_t)(CInvFunction* prototype, void** parameters, void* returnout,
                              void* userdata);

/* Context */
CInvContext* cinv_context_create(void);
const char* cinv_context_get_error_message(CInvContext* context);
int cinv_context_get_error_code(CInvContext* context);
cinv_status_t cinv_context_delete(CInvContext* context);

/* Libraries */
CInvLibrary* cinv_library_create(CInvContext* context, const char* path);
void* cinv_library_load_entrypoint(CInvContext* context, CInvLibrary* library, const char* name);
cinv_status_t cinv_library_delete(CInvContext* context, CInvLibrary* library);

/* Function descriptors */
CInvFunction* cinv_function_create(CInvContext* context, cinv_callconv_t callingconvention,
                                   const char* returnformat, const char* parameterformat);
cinv_status_t cinv_function_invoke(CInvContext* context, CInvFunction* function, void* entrypoint,
                                   void* returnvalout, void** parameters);
cinv_status_t cinv_function_delete(CInvContext* context, CInvFunction* function);

/* Callbacks */
CInvCallback* cinv_callback_create(CInvContext* context, CInvFunction* prototype, void* userdata,
                                   cinv_cbfunc_t cbfunc);
void* cinv_callback_get_entrypoint(CInvContext* context, CInvCallback* callback);
cinv_status_t cinv_callback_delete(CInvContext* context, CInvCallback* callback);

/* Structures */
CInvStructure* cinv_structure_create(CInvContext* context);
cinv_status_t cinv_structure_add_member_value(CInvContext* context, CInvStructure* structure,
                                              const char* name, cinv_type_t type);
cinv_status_t cinv_structure_add_member_struct(CInvContext* context, CInvStructure* structure,
                                               const char* name, CInvStructure* type);
cinv_status_t cinv_structure_finish(CInvContext* context, CInvStructure* structure);
cinv_status_t cinv_structure_get_size(CInvContext* context, CInvStructure* structure,
                                      int* size_out);
void* cinv_structure_create_instance(CInvContext* context, CInvStructure* structure);
cinv_status_t cinv_structure_instance_set_value(CInvContext* context, CInvStructure* structure,
                                                void* instance, const char* name,
                                                const void* value_ptr);
void* cinv_structure_instance_get_value(CInvContext* context, CInvStructure* structure,
                                        void* instance, const char* name);
cinv_status_t cinv_structure_delete_instance(CInvContext* context, void* instance);
cinv_status_t cinv_structure_delete(CInvContext* context, CInvStructure* structure);

#ifdef __cplusplus
}
#endif

#endif
