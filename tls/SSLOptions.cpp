/*
 * Keeps Method and SSLVersions in step: setting either one rewrites the other, with sslvSSLv23
 * standing for every real version.
 */
#include "tls/SSLOptions.h"

void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
    method_ = value;
    if (value == sslvSSLv23) {
        versions_ = kIdAllSSLVersions;
    } else {
        versions_ = TIdSSLVersions{value};
    }
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions value) {
    value.Exclude(sslvSSLv23);  // a placeholder, never a member
    if (value.Empty()) value = kIdAllSSLVersions;
    versions_ = value;
    // A lone version becomes the method; for example, {sslvTLSv1_2} sets method_ to sslvTLSv1_2.
    if (value.Count() == 1) {
        for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2}) {
            if (value.Contains(v)) method_ = v;
        }
    } else {
        method_ = sslvSSLv23;
    }
}
