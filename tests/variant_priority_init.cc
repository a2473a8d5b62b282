// A variant source with a prioritised constructor: code that would run at
// load on every processor, which zem_add_target_variants refuses.
namespace N_Fallback {

int ready = 0;

__attribute__((constructor(200))) void MarkReady() { ready = 1; }

}  // namespace N_Fallback
