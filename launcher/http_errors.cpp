#include "launcher/http_errors.hpp"

#include <QNetworkRequest>

namespace kerbcall::ui {

int http_status(QNetworkReply* reply) {
  const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return v.isValid() ? v.toInt() : 0;
}

QString request_error(QNetworkReply* reply, const QByteArray& body) {
  const int status = http_status(reply);
  if (status >= 400) {
    QString text = QString("HTTP Error %1: %2")
                       .arg(status)
                       .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    const QString detail = QString::fromUtf8(body.left(500)).trimmed();
    if (!detail.isEmpty()) text += "\n" + detail;
    return text;
  }
  if (reply->error() == QNetworkReply::OperationCanceledError) return "timed out";
  return reply->errorString();
}

}  // namespace kerbcall::ui
