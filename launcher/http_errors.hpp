#pragma once
// The text a failed request shows: the HTTP status and its reason when the peer answered
// with an error status, "timed out" when the transfer time-out ended it, the network
// error otherwise.

#include <QNetworkReply>
#include <QString>

namespace kerbcall::ui {

QString request_error(QNetworkReply* reply, const QByteArray& body = {});

// The reply's status code, 0 when it carries none.
int http_status(QNetworkReply* reply);

}  // namespace kerbcall::ui
