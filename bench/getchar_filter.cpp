// The same rule as the plainest possible filter: one getchar and one putchar
// per byte through stdio. The baseline tagcase is measured against.
#include <cctype>
#include <cstdio>

int main() {
    bool in_tag = false;
    bool in_quote = false;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        }
        if (in_tag && c == '"') {
            in_quote = !in_quote;
        }
        std::putchar(in_tag && !in_quote && c >= 'a' && c <= 'z' ? std::toupper(c) : c);
    }
    return 0;
}
