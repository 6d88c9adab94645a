// The shared library's own translation unit: everything it exports comes
// from hcx_processor, linked in whole.
