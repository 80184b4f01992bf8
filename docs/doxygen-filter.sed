# The headers' plain comments as Doxygen reads documentation: a comment that opens a line
# documents what follows it, one after a member on its line documents that member.
# Doxygen would take "<minor>" in a comment for an HTML tag: it is text.
s,^\([ ]*\)/\*\([^*]\),\1/**\2,
s,^\([ ]*\)//\([^/]\),\1///\2,
s,\([^ /][^/]*[;,{]\)[ ]*/\* ,\1 /**< ,
s,\([^ /][^/]*[;,{]\)[ ]*// ,\1 ///< ,
/\/\*\|\*\/\|^ \|\/\//s,<\([a-z_]*\)>,\\<\1\\>,g
