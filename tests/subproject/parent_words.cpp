// The parent project's own shared library.
const char* parent_words() {
    return "the parent's own library";
}
