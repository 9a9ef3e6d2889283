// What the problem report dialog says when the report could not be sent: the page's own sentence, in
// the page's language, with why. The service's text goes into the crumbs of the next report.
import { t } from "../core/text";
import { service_reason } from "./service_failure";

/// The sentence for a report that was not sent.
export function report_failure_text(e: unknown): string {
    return `${t("reportNotSent")} ${service_reason(e)}`;
}
