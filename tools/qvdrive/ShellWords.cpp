/*
 * The splitter walks the line one character at a time with three modes: plain, inside single
 * quotes, inside double quotes. Characters gather in one word, which moves to the list at a blank
 * in plain mode or at the end of the line. The caller's list is emptied first, and after a failure
 * it may still hold the words finished before the error.
 */
#include "tools/qvdrive/ShellWords.h"

bool hv_split_shell_words(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::string word;
    // Tracked apart from the text because a quote also starts a word: '' gives one empty word,
    // while a run of blanks gives none.
    bool inWord = false;
    enum { Plain, Single, Double } mode = Plain;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        switch (mode) {
            case Plain:
                if (c == ' ' || c == '\t' || c == '\n') {
                    if (inWord) words->push_back(word);
                    word.clear();
                    inWord = false;
                } else if (c == '\'') {
                    mode = Single;
                    inWord = true;
                } else if (c == '"') {
                    mode = Double;
                    inWord = true;
                } else if (c == '\\') {
                    if (i + 1 >= line.size()) {
                        *error = "a backslash ends the command";
                        return false;
                    }
                    if (line[i + 1] != '\n') word += line[i + 1];  // backslash-newline joins lines
                    i++;
                    inWord = true;
                } else {
                    word += c;
                    inWord = true;
                }
                break;
            case Single:
                if (c == '\'')
                    mode = Plain;
                else
                    word += c;
                break;
            case Double:
                if (c == '"') {
                    // The closing quote ends the mode but not the word, so a"b c"d gives the
                    // single word ab cd.
                    mode = Plain;
                } else if (c == '\\' && i + 1 < line.size()) {
                    const char n = line[i + 1];
                    if (n == '$' || n == '`' || n == '"' || n == '\\') {
                        word += n;
                        i++;
                    } else if (n == '\n') {
                        i++;
                    } else {
                        // Before any other character the backslash stays, and the next pass adds
                        // that character: "a\b" keeps all three.
                        word += c;
                    }
                } else {
                    word += c;
                }
                break;
        }
    }
    if (mode != Plain) {
        *error = mode == Single ? "a single quote is not closed" : "a double quote is not closed";
        return false;
    }
    // No blank follows the last word, so it is stored here.
    if (inWord) words->push_back(word);
    return true;
}
