import * as Label from "@radix-ui/react-label";
import { forwardRef, useId, type InputHTMLAttributes, type ReactNode } from "react";
import { cx } from "./cx";

export interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
  hint?: ReactNode;
  error?: string | null;
}

export const Field = forwardRef<HTMLInputElement, FieldProps>(function Field(
  { label, hint, error, className, id, ...rest },
  ref,
) {
  const auto = useId();
  const inputId = id ?? auto;
  const noteId = `${inputId}-note`;
  return (
    <div className={cx("flex flex-col gap-1", className)}>
      <Label.Root htmlFor={inputId} className="text-[13px] font-medium text-fg">
        {label}
      </Label.Root>
      <input
        ref={ref}
        id={inputId}
        aria-invalid={error ? true : undefined}
        aria-describedby={error || hint ? noteId : undefined}
        className={cx(
          "h-9 rounded-md border bg-panel px-3 text-sm text-fg placeholder:text-muted",
          error ? "border-danger" : "border-line",
        )}
        {...rest}
      />
      {error ? (
        <p id={noteId} role="alert" className="text-[13px] text-danger">
          {error}
        </p>
      ) : hint ? (
        <p id={noteId} className="text-[13px] text-muted">
          {hint}
        </p>
      ) : null}
    </div>
  );
});
