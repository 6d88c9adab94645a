// A library holding nothing but the precompiled header its neighbours load.
void hushcaster_shared_headers_library() {}
