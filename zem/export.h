#ifndef ZEM_EXPORT_H_
#define ZEM_EXPORT_H_

// Marks the functions that the shared object exports. Everything else is built
// with hidden visibility, and the version script gives every exported symbol
// the version ZEM_0.
#define ZEM_EXPORT __attribute__((visibility("default")))

#endif  // ZEM_EXPORT_H_
