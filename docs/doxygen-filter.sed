# The headers' plain comments as Doxygen reads documentation: the first comment is the
# file's, a comment that opens a line documents what follows it, one after a member or
# a macro on its line documents that member. Doxygen would take "<minor>" in a comment
# for an HTML tag: it is text.
0,/^\/\*/s,^/\*,/**\n\\file\n,
0,/^\/\/ /s,^// ,/// \\file\n/// ,
s,^\([ ]*\)/\*\([^*]\),\1/**\2,
s,^\([ ]*\)//\([^/]\|$\),\1///\2,
s,\([^ /][^/]*[;,{]\)[ ]*/\* ,\1 /**< ,
s,\(= [0-9-]*\)[ ]*/\* ,\1 /**< ,
s,^\(#define [^/]*[^ /]\)[ ]\+/\* ,\1 /**< ,
s,\([^ /][^/]*[;,{]\)[ ]*// ,\1 ///< ,
/\/\*/,/\*\//s,<\([a-z_]*\)>,\\<\1\\>,g
s,\(//.*\)<\([a-z_]*\)>,\1\\<\2\\>,
