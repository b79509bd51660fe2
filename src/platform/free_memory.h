#pragma once
// Big passing work (baking a font atlas, decoding a song) frees megabytes at once, but the C
// library keeps freed memory in the arena of the thread that used it, resident, for that thread's
// next allocation; a job thread that ends or sleeps never makes one. This hands such memory back
// to the system. Never from a real-time thread: it walks and locks every arena in turn.

// Any thread but the audio ones, after big work has freed what it used. Cheap when nothing is free.
void return_free_memory();
