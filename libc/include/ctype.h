#ifndef _CTYPE_H
#define _CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

/* ASCII classes, with no locale: every value from EOF (-1) to 255 is
 * accepted, and only 0 to 127 belong to any class. */
int isalnum(int __c);
int isalpha(int __c);
int isblank(int __c);
int iscntrl(int __c);
int isdigit(int __c);
int isgraph(int __c);
int islower(int __c);
int isprint(int __c);
int ispunct(int __c);
int isspace(int __c);
int isupper(int __c);
int isxdigit(int __c);

/* Any other value comes back as it is. */
int tolower(int __c);
int toupper(int __c);

#ifdef __cplusplus
}
#endif

#endif
