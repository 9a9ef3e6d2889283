// What the problem report dialog says when the report could not be sent: the page's own sentence, in
// the page's language, with why. The service's text goes into the crumbs of the next report.
import { t } from "../core/text";
import { ApiError } from "./api";
import { service_reason } from "./service_failure";

/// The sentence for a report that was not sent. A report larger than the service takes says what to
/// leave out; reporting the problem is no way out of a report that could not be sent.
export function report_failure_text(e: unknown): string {
    if (e instanceof ApiError && e.status === 413) return `${t("reportNotSent")} ${t("reportTooLarge")}`;
    return `${t("reportNotSent")} ${service_reason(e)}`;
}
