// Wildcard matching: '*', '?', [classes] with ranges and '!', '\' escapes;
// lists of patterns joined with '|'.
#pragma once

bool pl_glob_match(const char *pattern, const char *text, bool fold_case, bool debug);
bool pl_glob_list_match_imp(const char *text, const char *patterns, bool fold_case, bool debug);
bool pl_glob_list_match(const char *text, const char *patterns);
bool pl_glob_list_imatch(const char *text, const char *patterns);
bool pl_glob_list_match_dbg(const char *text, const char *patterns);
bool pl_glob_list_imatch_dbg(const char *text, const char *patterns);
