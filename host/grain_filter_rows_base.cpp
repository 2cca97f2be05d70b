// The grain filter's vector loops for baseline x86-64: runs on every processor.
#include "host/grain_filter_rows.inl"
