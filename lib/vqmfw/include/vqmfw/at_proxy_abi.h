// The calling convention between the audit shell and the audit-trail proxy
// library libat_proxy.so of the directory-client product: the five entry
// points the shell resolves with dlsym, as C functions.
//
// Every function returns 0 on success. A context comes from
// ATProxyInitATContext and goes back with ATProxyFreeATContext.
#pragma once

extern "C" {

typedef struct ATProxyContextRec* ATProxyContext;

// One typed event argument; a list of them ends with type kATArgEnd.
typedef struct ATProxyEventArg {
  int type;
  const char* value;
} ATProxyEventArg;

enum { kATArgEnd = 0, kATArgText = 8 };

// The library's version.
typedef int (*BATProxyGetVersionFn)(int* major, int* minor, int* patch);
// 0 when the library serves callers that need at least major.minor.patch.
typedef int (*ATProxyCheckVersionFn)(ATProxyContext context, int major, int minor, int patch);
typedef int (*ATProxyInitATContextFn)(ATProxyContext* context);
typedef void (*ATProxyFreeATContextFn)(ATProxyContext context);
// Records one event: who (user) did what (application, event number) with
// the typed arguments, on behalf of the product.
typedef int (*ATProxySetAuditTrailEvent2Fn)(ATProxyContext context, const char* product,
                                            const char* application, int eventId, const char* user,
                                            const ATProxyEventArg* args);

}  // extern "C"
