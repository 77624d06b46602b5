// Namespaces of the update feeds, compared by their text.
#pragma once

// Given to RSS 0.9x/2.0 feeds that declare no namespace.
extern const char* const kHVRSS2NamespaceURI;
extern const char* const kHVRSS1NamespaceURI;
extern const char* const kHVDublinCoreNamespaceURI;
extern const char* const kHVAtomNamespaceURI;
extern const char* const kHVXHTMLNamespaceURI;
// The framework's own attributes: "bundle", "version", "critical",
// "signature" and "signature2".
extern const char* const kHVHalvornUpdateNamespaceURI;
