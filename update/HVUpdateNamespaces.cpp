#include "update/HVUpdateNamespaces.h"

const char* const kHVRSS2NamespaceURI = "http://www.rssboard.org/rss-specification/";
const char* const kHVRSS1NamespaceURI = "http://purl.org/rss/1.0/";
const char* const kHVDublinCoreNamespaceURI = "http://purl.org/dc/elements/1.1/";
const char* const kHVAtomNamespaceURI = "http://www.w3.org/2005/Atom";
const char* const kHVXHTMLNamespaceURI = "http://www.w3.org/1999/xhtml";
const char* const kHVHalvornUpdateNamespaceURI = "http://www.halvorn.com/2006/hvupdate";
