// The driver library's own translation unit. The internal libraries are linked
// into it whole; the exported functions live beside this file.
