#pragma once
// Whether the standard error stream is an interactive terminal, so command-line tools draw progress
// there only for a person watching. Any thread.

bool stderr_is_terminal();
